#include "internal/dbfetch/tar_stream.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/dbfetch/kept_names.h"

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
//
// The caller copies its bytes into pieces of kPieceSize and queues them; the
// walk takes them in order and hands its files to the sink as it goes. At
// most kQueuedPieces wait, so the caller waits when the walk falls behind:
// memory stays bounded, and each hand-off moves a whole piece.
struct TarStream::Walker {
  static constexpr size_t kPieceSize = 1024 * 1024;
  static constexpr size_t kQueuedPieces = 2;
  // While a header is read, or at the end of an entry's data, libarchive is
  // given at most this much at a time, so that the header budget holds
  // within this much however large the pieces are.
  static constexpr size_t kHeaderSlice = 64 * 1024;

  Walker(FileSink& sink, uint64_t max_total, uint64_t max_files)
      : sink(sink), max_total(max_total), max_files(max_files) {}

  FileSink& sink;
  const uint64_t max_total;
  const uint64_t max_files;

  std::thread thread;
  bool started = false;  // caller's

  // ---- shared, under mu ----
  std::mutex mu;
  std::condition_variable walker_cv;  // input queued, ended, or abandoned
  std::condition_variable caller_cv;  // room in the queue, or the walk over
  std::deque<std::string> queued;     // full pieces not yet taken, in order
  std::vector<std::string> spare;     // emptied pieces, for reuse
  bool input_ended = false;
  bool abandon = false;
  bool done = false;             // the walk is over; `result` says how
  Status result = Status::OK();  // of the walk, once done
  bool walker_waiting = false;
  bool caller_waiting = false;

  // ---- the caller's ----
  std::string filling;  // the piece being filled

  // ---- the walk's own state ----
  std::string reading;  // the piece libarchive reads from
  size_t reading_at = 0;
  uint64_t end_reads = 0;  // times libarchive was told the input has ended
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
  std::string name;  // of the file being walked
  // Data of the current entry not yet read; what is left of it at the next
  // header, libarchive skips.
  uint64_t unread = 0;

  // ---- the walker's side ----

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
      return self->readFailed(a, "tar: an entry's header exceeds the limit of " + LimitText(kMaxHeaderBytes));
    }
    if (self->reading_at == self->reading.size()) {
      // libarchive is done with the piece it was given last.
      switch (self->nextPiece()) {
        case Piece::kTaken:
          break;
        case Piece::kEnded:
          // libarchive finishes the walk once told the input has ended; it
          // is not asked forever.
          if (++self->end_reads > 1000)
            return self->readFailed(a, "tar: the walk did not end with its input");
          return 0;
        case Piece::kAbandoned:
          return self->readFailed(a, "abandoned");
      }
    }
    size_t n = self->reading.size() - self->reading_at;
    // Past the end of an entry's data (and its padding to 512 bytes) come
    // headers, which libarchive parses from what it holds without asking
    // again: it gets them a slice at a time, so that they count against the
    // header's budget.
    const uint64_t entry_left = (self->unread + 511) / 512 * 512;
    n = std::min<uint64_t>(
        n, self->reading_header ? kHeaderSlice : std::max<uint64_t>(kHeaderSlice, entry_left));
    *buffer = self->reading.data() + self->reading_at;
    self->reading_at += n;
    self->header_read += n;
    return static_cast<la_ssize_t>(n);
  }

  // Fails the read with `why`, which the walk then reports.
  la_ssize_t readFailed(archive* a, std::string why) {
    read_error = std::move(why);
    archive_set_error(a, EINVAL, "%s", read_error.c_str());
    return -1;
  }

  enum class Piece { kTaken, kEnded, kAbandoned };

  // Swaps the piece read through for the next one queued, waiting for it.
  Piece nextPiece() {
    std::unique_lock<std::mutex> lock(mu);
    if (reading.capacity() > 0) {
      reading.clear();
      spare.push_back(std::move(reading));
      reading = std::string();
    }
    reading_at = 0;
    if (caller_waiting) caller_cv.notify_one();
    walker_waiting = true;
    walker_cv.wait(lock, [this] { return abandon || !queued.empty() || input_ended; });
    walker_waiting = false;
    if (abandon) return Piece::kAbandoned;
    if (queued.empty()) return Piece::kEnded;
    reading = std::move(queued.front());
    queued.pop_front();
    return Piece::kTaken;
  }

  std::string archiveError(archive* a) const {
    if (!read_error.empty()) return read_error;
    const char* msg = archive_error_string(a);
    return msg ? msg : "tar: unknown error";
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
    uint64_t total = 0;  // of the kept files, each name counted once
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
      const bool is_info = info_name.empty() && IsInfoName(base);
      const bool keep = !is_info && HasKeptExtension(full);
      name.assign(base);
      if (is_info) info_name = name;
      if (keep) {
        if (++kept > max_files) {
          return Status::Error("kept files exceed the limit of " + std::to_string(max_files) + " files");
        }
        // An earlier file of this name is about to be replaced.
        if (auto earlier = seen.find(name); earlier != seen.end() && earlier->second.kept) {
          total -= earlier->second.size;
        }
        if (Status begun = sink.Begin(name); !begun.ok()) return begun;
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
          if (length > 0) {
            if (Status written = sink.Write(piece); !written.ok()) return written;
          }
        }
      }
      if (keep) {
        if (Status ended = sink.End(); !ended.ok()) return ended;
      }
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
    Status status = Status::OK();
    try {
      status = walk();
    } catch (const std::exception&) {  // bad_alloc of a name or the size map
      status = Status::Error("out of memory");
    }
    std::lock_guard<std::mutex> lock(mu);
    result = status;
    done = true;
    queued.clear();
    caller_cv.notify_one();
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
      started = true;  // not tried again: the failure stands
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      result = Status::Error(std::string("tar: cannot start the reader: ") + e.what());
      return result;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    started = true;
    return Status::OK();
  }

  // Queues the piece being filled, waiting for room; once the walk is over,
  // says how it ended (bytes after the archive's end are dropped).
  Status queueFilling() {
    std::unique_lock<std::mutex> lock(mu);
    caller_waiting = true;
    caller_cv.wait(lock, [this] { return done || queued.size() < kQueuedPieces; });
    caller_waiting = false;
    if (done) {
      filling.clear();
      return result;
    }
    queued.push_back(std::move(filling));
    if (!spare.empty()) {
      filling = std::move(spare.back());
      spare.pop_back();
    } else {
      filling = std::string();
    }
    if (walker_waiting) walker_cv.notify_one();
    return Status::OK();
  }

  Status feed(std::string_view data) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return result;
    }
    if (Status started = start(); !started.ok()) return started;
    while (!data.empty()) {
      if (filling.capacity() < kPieceSize) filling.reserve(kPieceSize);
      size_t n = std::min(data.size(), kPieceSize - filling.size());
      filling.append(data.substr(0, n));
      data.remove_prefix(n);
      if (filling.size() == kPieceSize) {
        if (Status queued_ok = queueFilling(); !queued_ok.ok()) return queued_ok;
      }
    }
    return Status::OK();
  }

  // Hands on what is left, ends the input and waits for the walk's end.
  Status finish() {
    if (Status started = start(); !started.ok()) return started;
    Status status = filling.empty() ? Status::OK() : queueFilling();
    {
      std::unique_lock<std::mutex> lock(mu);
      input_ended = true;
      walker_cv.notify_one();
      caller_cv.wait(lock, [this] { return done; });
      status = result;
    }
    if (thread.joinable()) thread.join();
    filling = std::string();
    return status;
  }

  // Ends the walk early and waits for its thread.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu);
      abandon = true;
      walker_cv.notify_one();
    }
    if (thread.joinable()) thread.join();
  }
};

TarStream::TarStream(FileSink& sink, uint64_t max_total, uint64_t max_files)
    : walker_(new Walker(sink, max_total, max_files)) {}

TarStream::~TarStream() { walker_->stop(); }

Status TarStream::Feed(std::string_view data) {
  if (data.empty()) return Status::OK();
  return walker_->feed(data);
}

Status TarStream::Finish() { return walker_->finish(); }

void TarStream::DigestFiles() { walker_->digest = true; }
const std::string& TarStream::info_line() const { return walker_->info_line; }
const std::string& TarStream::info_name() const { return walker_->info_name; }
const std::string& TarStream::info_text() const { return walker_->info_text; }
const TarFilesSeen& TarStream::files_seen() const { return walker_->seen; }

}  // namespace dbfetch
