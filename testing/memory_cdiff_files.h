// MemoryCdiffFiles: the files a cdiff script edits, held in memory, for the
// tests and the fuzzer of ApplyCdiff. Readers hand out a file in small
// pieces so that a line is often split between two reads; what the script
// was given to read and write is recorded, so that a test can tell that an
// unkept file was never touched.
#ifndef VEDEVO_TESTING_MEMORY_CDIFF_FILES_H_
#define VEDEVO_TESTING_MEMORY_CDIFF_FILES_H_

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/dbfetch/cdiff.h"
#include "internal/dbfetch/file_map.h"

namespace vedevo::testing {

class MemoryCdiffFiles : public dbfetch::CdiffFiles {
 public:
  // `kept` decides which names are kept; `piece` is the most a Read gives.
  MemoryCdiffFiles(const dbfetch::FileMap& files, std::function<bool(std::string_view)> kept,
                   size_t piece = 7)
      : kept_(std::move(kept)), piece_(piece) {
    for (const auto& [name, content] : files) files_[name] = std::make_shared<const std::string>(content);
  }

  // The files as they stand.
  dbfetch::FileMap files() const {
    dbfetch::FileMap out;
    for (const auto& [name, content] : files_) out[name] = *content;
    return out;
  }
  // Every name opened, created or removed.
  const std::set<std::string>& touched() const { return touched_; }

  bool Kept(std::string_view name) override { return kept_(name); }

  dbfetch::Result<std::unique_ptr<dbfetch::CdiffReader>> Open(std::string_view name) override {
    touched_.insert(std::string(name));
    auto found = files_.find(std::string(name));
    if (found == files_.end()) return std::unique_ptr<dbfetch::CdiffReader>();
    return std::unique_ptr<dbfetch::CdiffReader>(new Reader(found->second, piece_));
  }

  dbfetch::Result<std::unique_ptr<dbfetch::CdiffWriter>> Create(std::string_view name) override {
    touched_.insert(std::string(name));
    return std::unique_ptr<dbfetch::CdiffWriter>(new Writer(*this, std::string(name)));
  }

  dbfetch::Status Remove(std::string_view name) override {
    touched_.insert(std::string(name));
    if (files_.erase(std::string(name)) == 0) return dbfetch::Status::Error(std::string(name) + ": 不存在");
    return dbfetch::Status::OK();
  }

 private:
  class Reader : public dbfetch::CdiffReader {
   public:
    Reader(std::shared_ptr<const std::string> content, size_t piece)
        : content_(std::move(content)), piece_(piece) {}
    dbfetch::Result<size_t> Read(char* buffer, size_t size) override {
      size_t n = std::min({size, piece_, content_->size() - offset_});
      if (n > 0) memcpy(buffer, content_->data() + offset_, n);
      offset_ += n;
      return n;
    }

   private:
    std::shared_ptr<const std::string> content_;
    size_t piece_;
    size_t offset_ = 0;
  };

  class Writer : public dbfetch::CdiffWriter {
   public:
    Writer(MemoryCdiffFiles& files, std::string name) : files_(files), name_(std::move(name)) {}
    dbfetch::Status Write(std::string_view data) override {
      if (closed_) return dbfetch::Status::Error(name_ + ": written after Close");
      data_.append(data);
      return dbfetch::Status::OK();
    }
    dbfetch::Status Close() override {
      if (closed_) return dbfetch::Status::Error(name_ + ": closed twice");
      closed_ = true;
      files_.files_[name_] = std::make_shared<const std::string>(std::move(data_));
      return dbfetch::Status::OK();
    }

   private:
    MemoryCdiffFiles& files_;
    std::string name_;
    std::string data_;
    bool closed_ = false;
  };

  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::function<bool(std::string_view)> kept_;
  size_t piece_;
  std::set<std::string> touched_;
};

}  // namespace vedevo::testing

#endif  // VEDEVO_TESTING_MEMORY_CDIFF_FILES_H_
