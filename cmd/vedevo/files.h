// File system work of the command: lexical path joining, creating the output
// directory, and writing a file so that the server never sees it half-written.
#ifndef VEDEVO_CMD_VEDEVO_FILES_H_
#define VEDEVO_CMD_VEDEVO_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/dbfetch/result.h"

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

// Whether `name` is one of WriteFileAtomically's temporary file names:
// ".NAME.tmp-" and ten lower-case letters or digits.
bool IsTemporaryFileName(std::string_view name);

// Removes the regular files in `dir` whose names are temporary file names,
// left by a run that was killed mid-write. Best effort: what cannot be
// removed stays. Call it only while holding the directory's lock.
void RemoveStaleTemporaryFiles(const std::string& dir);

// An exclusive lock (flock) on a directory itself, so that one run at a time
// writes into it; released when the object goes, or the process ends however
// it ends.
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

// The first line of the file at `path`, without its line end (LF or CRLF)
// and surrounding white space: a secret kept in a file. Reads at most 64 KiB.
// Fails with "open PATH: reason" or "read PATH: reason".
dbfetch::Result<std::string> ReadKeyFile(const std::string& path);

// Whether anything (a dangling link aside) is at `path`.
bool PathExists(const std::string& path);

// The whole content of the regular file at `path`, read as a download from a
// mirror on the local file system. Fails with "open PATH: reason" (the
// system's text) or "read PATH: reason", for a file that is not a regular
// one, or one of `max` bytes or more.
dbfetch::Result<std::string> ReadWholeFile(const std::string& path, uint64_t max);

// For tests: the ten characters that end temporary file names come from
// `next` instead of a random source; nullptr restores that.
void SetTemporaryNameSourceForTesting(std::string (*next)());

// Removes the temporary file of a write in progress, if any. Safe to call
// from a signal handler; used when the process is interrupted.
void RemovePendingTemporaryFile();

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_FILES_H_
