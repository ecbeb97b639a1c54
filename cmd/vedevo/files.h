// File system work of the command: lexical path joining, creating the output
// directory, and writing a file so that the server never sees it half-written.
#ifndef VEDEVO_CMD_VEDEVO_FILES_H_
#define VEDEVO_CMD_VEDEVO_FILES_H_

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dbfetch/result.h"
#include "internal/dbfetch/zip.h"

namespace vedevo {

// The shortest path equivalent to `path` by lexical processing alone:
// repeated '/' collapsed, '.' elements dropped, '..' resolved against the
// element before it ("" -> ".").
std::string CleanPath(std::string_view path);

// `dir` and `name` joined with '/' and cleaned; empty parts are ignored.
std::string JoinPath(std::string_view dir, std::string_view name);

// Creates `path` and any missing parents with mode 0755 (before the umask).
// An existing directory is fine. Fails with the error, such as
// "mkdir virusdb: Not a directory".
dbfetch::Status MakeDirectories(const std::string& path);

// Replaces the file at `path` with `content` as a whole: the bytes go to a
// hidden temporary file beside it (whose name ends in no signature
// extension), are flushed to disk, and the temporary file is renamed over
// `path`. A new file gets mode 0644 (before the umask); a replaced regular
// file keeps its permission bits (0777 only); anything else at `path`, a
// symbolic link included, is replaced like a missing file. On failure the previous file is untouched, the
// temporary file is removed, and the error names the failing operation and path.
dbfetch::Status WriteFileAtomically(const std::string& path, std::string_view content);

// An open file descriptor, closed when the owner goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error that close may give (NFS, quotas).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// A file being written in the directory of its target `path`, without a
// name (O_TMPFILE), so that it vanishes with the process however that ends,
// or, where the file system cannot do that, under a hidden temporary name.
// Park closes a complete file under a hidden temporary name, so that a
// container of thousands of files holds one descriptor at a time. Commit
// makes it the target: flushed to disk, given the permission bits of a
// replaced regular file (0644 before the umask for a new one), renamed into
// place. Dropped without Commit, it leaves nothing behind, unless the
// process is killed (RemoveStaleTemporaryFiles then clears it).
class StagedFile {
 public:
  static dbfetch::Result<std::unique_ptr<StagedFile>> Create(const std::string& path);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Appends `data`; writeback to disk is started every few MiB, so that
  // Commit has little left to flush. Fails with "write TMP: reason".
  dbfetch::Status Write(std::string_view data);
  // Flushes the data written so far to disk (fdatasync), so that Commit
  // finds nothing left to do: called once a file is complete, while the
  // next one still arrives. Fails with "sync TMP: reason".
  dbfetch::Status Sync();
  // Sync, then the file gets its hidden temporary name (if it has none) and
  // is closed: nothing more can be written. Fails with "sync", "link" or
  // "close TMP: reason".
  dbfetch::Status Park();
  // Fails with "rename TMP PATH: Is a directory" when what stands at the
  // path is a directory, which a file cannot replace.
  dbfetch::Status CheckReplaceable() const;
  // Park, then the rename. Fails with the failing operation and path
  // ("sync", "link", "close", "rename TMP PATH: reason"); the previous file
  // at the path is then untouched. With `sync_directory` the rename is made
  // durable at once; otherwise the caller calls SyncDirectory after a batch.
  dbfetch::Status Commit(bool sync_directory = true);

  const std::string& path() const { return path_; }
  // The hidden temporary name; empty while the file has none.
  const std::string& temporary() const { return temporary_; }
  uint64_t size() const { return size_; }

 private:
  explicit StagedFile(std::string path) : path_(std::move(path)) {}
  std::string shownPath() const;

  std::string path_;
  std::string temporary_;  // empty while the file has no name
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t written_back_ = 0;
  uint64_t synced_size_ = UINT64_MAX;  // the size at the last Sync
  bool parked_ = false;
  bool committed_ = false;
};

// Makes the renames in `dir` durable (fsync of the directory); best effort.
void SyncDirectory(const std::string& dir);

// A file with no name in a directory, for a download that must be read
// again in place (a zip archive); it vanishes when the object goes, or the
// process ends however it ends.
class SpoolFile : public dbfetch::RandomAccessSource {
 public:
  static dbfetch::Result<std::unique_ptr<SpoolFile>> Create(const std::string& dir);
  ~SpoolFile() override;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  dbfetch::Status Write(std::string_view data);
  uint64_t Size() const override { return size_; }
  dbfetch::Result<size_t> ReadAt(uint64_t offset, void* buffer, size_t n) override;

 private:
  SpoolFile() = default;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Ten random lower-case letters or digits, as temporary file names end.
std::string TemporarySuffix();

// Whether `name` is one of WriteFileAtomically's temporary file names:
// ".NAME.tmp-" and ten lower-case letters or digits.
bool IsTemporaryFileName(std::string_view name);

// Removes the regular files in `dir` whose names are temporary file names,
// left by a run that was killed mid-write. Best effort: what cannot be
// removed stays. Only files of the user running it (the effective uid) are
// removed: the paths of the others, left alone, are returned. Call it only
// while holding the directory's lock.
std::vector<std::string> RemoveStaleTemporaryFiles(const std::string& dir);

// The file in the output directory that a run locks.
inline constexpr char kLockFileName[] = ".vedevo.lock";

// An exclusive lock (flock) on the file kLockFileName in a directory, so
// that one run at a time writes into it; released when the object goes, or
// the process ends however it ends. The file is made if missing and left in
// place.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Takes the lock without waiting. On failure *held_elsewhere tells
  // whether another holder is the cause.
  dbfetch::Status Acquire(const std::string& dir, bool* held_elsewhere);

 private:
  int fd_ = -1;
};

// A secret kept in a file, and what the file it came from is.
struct KeyFile {
  std::string key;       // its first line, as ReadKeyFile takes it; empty: no key
  bool regular = false;  // a regular file (not a pipe, a terminal, /dev/stdin)
  uint32_t mode = 0;     // permission bits, 07777
  uint32_t owner = 0;    // user id
};

// The first line of the file at `path`, without its line end (LF or CRLF)
// and surrounding white space: a secret kept in a file; and what fstat says
// of that file. Reads at most 64 KiB. Fails with "open PATH: reason",
// "stat PATH: reason" or "read PATH: reason".
dbfetch::Result<KeyFile> ReadKeyFile(const std::string& path);

// Whether a key file lets others than `reader` (a user id) at its secret,
// by ssh's rule for a private key: the reader's own file is too open when
// its group or others have any permission, another user's (root's, with a
// group that the reader is in, as a Kubernetes secret or a systemd
// credential is) when others have any. Other than regular files (a pipe
// the key is handed through) are never too open.
bool KeyFileTooOpen(const KeyFile& file, uint32_t reader);

// Whether anything (a dangling link aside) is at `path`.
bool PathExists(const std::string& path);

// The whole content of the regular file at `path`, read as a download from a
// mirror on the local file system. Fails with "open PATH: reason" (the
// system's text) or "read PATH: reason", for a file that is not a regular
// one, or one of `max` bytes or more.
dbfetch::Result<std::string> ReadWholeFile(const std::string& path, uint64_t max);

// Reads the regular file at `path` a piece at a time into `piece`, failing
// as ReadWholeFile does, or with the first error `piece` returns.
dbfetch::Status ReadFileInPieces(const std::string& path, uint64_t max,
                                 const std::function<dbfetch::Status(std::string_view)>& piece);

// For tests: the ten characters that end temporary file names come from
// `next` instead of a random source; nullptr restores that.
void SetTemporaryNameSourceForTesting(std::string (*next)());

// For tests: whether StagedFile may write without a name (true, the
// default, where the file system allows it) or always takes a named
// temporary file, as on a file system without O_TMPFILE.
void SetAnonymousFilesForTesting(bool allowed);

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_FILES_H_
