#include "internal/dbfetch/tar_stream.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "internal/dbfetch/cvd.h"

namespace dbfetch {
namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveDeleter>;

// What libarchive may read for one header, besides skipping the data of the
// entry before it: header blocks, PAX and long-name records. libarchive
// reads the map of a GNU 1.0 sparse entry along with its header, allocating
// a node per piece as it goes; past this much, the walk stops before that
// map can grow further.
constexpr uint64_t kMaxHeaderBytes = 256 * 1024;

// The names of the regular files seen, all told: real ones are a few dozen
// short names.
constexpr uint64_t kMaxNameBytes = 4 * kMiB;

std::string sparseRefused(std::string_view name) {
  return "tar: " + std::string(name) + ": a sparse entry (signature containers hold none)";
}

}  // namespace

// The walk, on its own thread, and the handover between it and the caller.
struct TarStream::Walker {
  enum class Event { kNeedInput, kBegin, kData, kEnd, kDone };

  Walker(FileSink& sink, uint64_t max_total, uint64_t max_files)
      : sink(sink), max_total(max_total), max_files(max_files) {}

  FileSink& sink;
  const uint64_t max_total;
  const uint64_t max_files;

  std::mutex mu;
  std::condition_variable cv;
  bool walker_turn = false;  // whose turn it is: the walker's or the caller's
  std::thread thread;
  bool started = false;
  bool finished = false;  // the walk is over (kDone seen)

  // From the caller: the input, and how the walk is to go on.
  std::string_view input;
  bool input_fresh = false;  // `input` not yet handed to libarchive
  bool abandon = false;

  // From the walker: what happened.
  Event event = Event::kNeedInput;
  std::string name;
  std::string_view data;
  Status result = Status::OK();  // of the walk, with kDone

  // The walk's own state.
  bool reading_header = false;
  uint64_t header_budget = 0;  // bytes libarchive may read for this header
  uint64_t header_read = 0;    // bytes it has read for it so far
  std::string read_error;      // why the read callback failed
  std::string info_line;       // of the first *.info entry
  std::string info_name;       // its base name, once seen
  std::string info_text;       // its content
  bool digest = false;         // take the SHA-256 of every regular file
  SHA256Hasher hasher;
  TarFilesSeen seen;
  uint64_t unread = 0;  // data of the entry before, which libarchive skips

  // ---- the walker's side ----

  // Hands the turn to the caller and waits for it to come back.
  void yield(Event e) {
    std::unique_lock<std::mutex> lock(mu);
    event = e;
    walker_turn = false;
    cv.notify_all();
    cv.wait(lock, [this] { return walker_turn; });
  }

  // Called by libarchive, which is C: nothing may be thrown through it.
  static la_ssize_t readCallback(archive* a, void* self_ptr, const void** buffer) {
    try {
      return read(a, static_cast<Walker*>(self_ptr), buffer);
    } catch (const std::exception&) {
      archive_set_error(a, ENOMEM, "out of memory");
      return -1;
    }
  }

  static la_ssize_t read(archive* a, Walker* self, const void** buffer) {
    if (self->reading_header && self->header_read > self->header_budget) {
      self->read_error = "tar: an entry's header exceeds the limit of " + LimitText(kMaxHeaderBytes);
      archive_set_error(a, EINVAL, "%s", self->read_error.c_str());
      return -1;
    }
    if (!self->input_fresh) self->yield(Event::kNeedInput);
    if (self->abandon) {
      self->read_error = "abandoned";
      archive_set_error(a, EINVAL, "abandoned");
      return -1;
    }
    if (!self->input_fresh) return 0;  // end of input
    self->input_fresh = false;
    self->header_read += self->input.size();
    *buffer = self->input.data();
    return static_cast<la_ssize_t>(self->input.size());
  }

  std::string archiveError(archive* a) const {
    if (!read_error.empty()) return read_error;
    const char* msg = archive_error_string(a);
    return msg ? msg : "tar: unknown error";
  }

  // Hands an event to the caller; false when the walk is to stop.
  bool emit(Event e) {
    yield(e);
    return !abandon;
  }

  Status walk() {
    ArchiveReader reader(archive_read_new());
    if (!reader) return Status::Error("tar: cannot allocate reader");
    archive* a = reader.get();
    // Tar only, no decompression filters; an empty stream is an empty archive.
    archive_read_support_format_tar(a);
    archive_read_support_format_empty(a);
    if (archive_read_open(a, this, nullptr, readCallback, nullptr) != ARCHIVE_OK) {
      return Status::Error(archiveError(a));
    }
    std::map<std::string, uint64_t> sizes;  // of the kept files so far, by name
    uint64_t total = 0;
    uint64_t kept = 0;
    uint64_t files = 0;
    uint64_t name_bytes = 0;  // of the names in `seen`
    for (;;) {
      archive_entry* entry = nullptr;
      reading_header = true;
      header_read = 0;
      header_budget = unread + kMaxHeaderBytes;
      int rc = archive_read_next_header(a, &entry);
      reading_header = false;
      if (rc == ARCHIVE_EOF) return Status::OK();
      // ARCHIVE_RETRY (a damaged header the reader could skip) is a failure
      // here: nothing of a damaged container is trusted.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Status::Error(archiveError(a));

      const char* path = archive_entry_pathname(entry);
      if (path == nullptr) path = archive_entry_pathname_utf8(entry);
      std::string_view full(path != nullptr ? path : "");
      // No signature container holds a sparse entry; its map is the peer's
      // word on how much to allocate, and its size says nothing of its data.
      if (archive_entry_sparse_count(entry) > 0) return Status::Error(sparseRefused(BaseName(full)));
      unread = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                   ? static_cast<uint64_t>(archive_entry_size(entry))
                   : 0;

      // Regular files only; a hard link is reported as a regular file with
      // a link target, and is not one.
      if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
      if (path == nullptr) continue;
      if (++files > kMaxTarFiles) {
        return Status::Error("archive files exceed the limit of " + std::to_string(kMaxTarFiles) + " files");
      }
      std::string_view base = BaseName(full);
      const bool is_info = info_name.empty() && base.ends_with(".info") && base.size() > 5;
      const bool keep = !is_info && HasKeptExtension(full);
      name.assign(base);
      if (is_info) info_name = name;
      uint64_t* kept_size = nullptr;  // in `sizes`
      if (keep) {
        if (++kept > max_files) {
          return Status::Error("kept files exceed the limit of " + std::to_string(max_files) + " files");
        }
        auto [earlier, inserted] = sizes.try_emplace(name, 0);
        if (!inserted) total -= earlier->second;  // about to be replaced
        earlier->second = 0;
        kept_size = &earlier->second;
        if (!emit(Event::kBegin)) return Status::Error("abandoned");
      }
      if (digest) hasher.Reset();
      uint64_t size = 0;
      for (;;) {
        const void* block = nullptr;
        size_t length = 0;
        la_int64_t offset = 0;
        rc = archive_read_data_block(a, &block, &length, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Status::Error(archiveError(a));
        if (offset < 0 || static_cast<uint64_t>(offset) != size) {
          return Status::Error(sparseRefused(name));  // a hole: a sparse entry
        }
        std::string_view piece(static_cast<const char*>(block), length);
        size += length;
        unread -= std::min<uint64_t>(unread, length);
        if (digest) hasher.Update(piece);
        if (is_info) {
          if (info_text.size() + length > kMaxInfoSize)
            return Status::Error(info_name + ": 超过 " + LimitText(kMaxInfoSize));
          info_text.append(piece);
        } else if (keep) {
          if (total + length > max_total)
            return Status::Error("kept files exceed the limit of " + LimitText(max_total));
          total += length;
          *kept_size += length;
          data = piece;
          if (length > 0 && !emit(Event::kData)) return Status::Error("abandoned");
        }
      }
      if (keep && !emit(Event::kEnd)) return Status::Error("abandoned");
      if (is_info) info_line = firstLine(info_text);
      auto [record, inserted] = seen.try_emplace(name);
      if (inserted && (name_bytes += name.size()) > kMaxNameBytes)
        return Status::Error("archive file names exceed the limit of " + LimitText(kMaxNameBytes));
      record->second = TarFileSeen{size, keep, {}};
      if (digest) {
        Result<SHA256Digest> sha256 = hasher.Finish();
        if (!sha256.ok()) return Status::Error(sha256.error());
        record->second.sha256 = sha256.value();
      }
    }
  }

  // The first line of `text`, without its line end; 4 KiB at most.
  static std::string firstLine(std::string_view text) {
    constexpr size_t kMaxInfoLine = 4096;
    text = text.substr(0, std::min(text.find('\n'), kMaxInfoLine));
    if (text.ends_with('\r')) text.remove_suffix(1);
    return std::string(text);
  }

  void run() {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [this] { return walker_turn; });
    }
    Status status = Status::OK();
    try {
      status = walk();
    } catch (const std::exception&) {  // bad_alloc of a name or the size map
      status = Status::Error("out of memory");
    }
    std::unique_lock<std::mutex> lock(mu);
    result = status;
    event = Event::kDone;
    walker_turn = false;
    cv.notify_all();
  }

  // ---- the caller's side ----

  Status start() {
    if (started) return Status::OK();
    // The walker takes no signal: handlers run on the caller's thread.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      finished = true;
      result = Status::Error(std::string("tar: cannot start the reader: ") + e.what());
      return result;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    started = true;
    return Status::OK();
  }

  // Gives the walker its turn and waits for the next event.
  Event resume() {
    std::unique_lock<std::mutex> lock(mu);
    walker_turn = true;
    cv.notify_all();
    cv.wait(lock, [this] { return !walker_turn; });
    return event;
  }

  // Runs the walk until it wants more input or is over, handing its files
  // to the sink; a sink failure abandons the walk.
  Status pump() {
    for (;;) {
      Event e = resume();
      Status handed = Status::OK();
      switch (e) {
        case Event::kNeedInput:
          return Status::OK();
        case Event::kDone:
          finished = true;
          return result;
        case Event::kBegin:
          handed = sink.Begin(name);
          break;
        case Event::kData:
          handed = sink.Write(data);
          break;
        case Event::kEnd:
          handed = sink.End();
          break;
      }
      if (!handed.ok()) {
        stop();
        result = handed;
        return result;
      }
    }
  }

  // Ends the walk early and waits for its thread.
  void stop() {
    if (started && !finished) {
      abandon = true;
      while (resume() != Event::kDone) {
      }
      finished = true;
    }
    if (thread.joinable()) thread.join();
  }
};

TarStream::TarStream(FileSink& sink, uint64_t max_total, uint64_t max_files)
    : walker_(new Walker(sink, max_total, max_files)) {}

TarStream::~TarStream() { walker_->stop(); }

Status TarStream::Feed(std::string_view data) {
  Walker& w = *walker_;
  if (w.finished) return w.result;  // bytes after the archive's end
  if (data.empty()) return Status::OK();
  if (Status started = w.start(); !started.ok()) return started;
  w.input = data;
  w.input_fresh = true;
  return w.pump();
}

void TarStream::DigestFiles() { walker_->digest = true; }
const std::string& TarStream::info_line() const { return walker_->info_line; }
const std::string& TarStream::info_name() const { return walker_->info_name; }
const std::string& TarStream::info_text() const { return walker_->info_text; }
const TarFilesSeen& TarStream::files_seen() const { return walker_->seen; }

Status TarStream::Finish() {
  Walker& w = *walker_;
  if (!w.finished) {
    if (Status started = w.start(); !started.ok()) return started;
    w.input_fresh = false;
    // Each time libarchive asks for more it is told the input has ended; it
    // then finishes the walk, one way or the other.
    for (int asked = 0; !w.finished; ++asked) {
      if (asked == 1000) {
        w.stop();
        return Status::Error("tar: the walk did not end with its input");
      }
      if (Status status = w.pump(); !status.ok()) break;
    }
  }
  if (w.thread.joinable()) w.thread.join();
  return w.result;
}

}  // namespace dbfetch
