/*
 * Stages output files, swaps them into place and reads local files back within limits. A
 * StagedFile collects bytes through Write, then Park flushes, names and closes it, and Commit
 * renames it over its target. Park and Commit each run the earlier steps themselves if they have
 * not been run. SpoolFile instead keeps a download nameless for reading at offsets. Temporary
 * names share one shape, built here and recognised by IsTemporaryFileName, so that
 * RemoveStaleTemporaryFiles can clear what a killed run left. That sweep relies on the caller
 * holding the DirectoryLock, since it cannot tell a stale file from one being written.
 */
#include "cmd/vedevo/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "internal/dbfetch/limits.h"

namespace vedevo {
namespace {

using dbfetch::Status;

// "OP PATH: the system's reason".
Status pathFailure(const char* op, const std::string& path, int err) {
  // The error number is a parameter because some callers pass a fixed one, such as ENOTDIR or
  // EEXIST, and others one saved before further system calls.
  return Status::Error(std::string(op) + " " + path + ": " + strerror(err));
}

constexpr char kSuffixChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
// The maker of names and IsTemporaryFileName both depend on this length, the alphabet and the
// mark; changing one of them makes the sweep miss files left under the old shape.
constexpr size_t kSuffixLength = 10;
constexpr std::string_view kTemporaryMark = ".tmp-";

std::string (*name_source)() = nullptr;  // tests choose the names

}  // namespace

std::string TemporarySuffix() {
  if (name_source != nullptr) return name_source();
  thread_local std::mt19937_64 rng{std::random_device{}()};  // the stages name files on two threads
  std::string s(kSuffixLength, 'x');
  // sizeof counts the closing NUL, so one is taken off: 37 - 1 = 36, and the index runs from 0 to
  // 35.
  for (char& c : s) c = kSuffixChars[rng() % (sizeof kSuffixChars - 1)];
  return s;
}

// Works as a stack of elements: "/a/./b/../c" pushes a and b, pops b at "..", pushes c and gives
// "/a/c". The views point into the argument and are copied only when the result is put together.
// Symbolic links are not looked at, so the result can name another place than the kernel would
// reach through a linked directory.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept cannot be cancelled by the next one: "../x/../.." drops x and ends as
      // "../..". Under a root the surplus is dropped, so "/.." becomes "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // cannot go above a relative start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path can end up empty, as "a/.." does.
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Two empty parts give "", not the "." that CleanPath makes of an empty path.
  if (dir.empty()) return name.empty() ? "" : CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  // A name with a leading '/' still lands under dir, as the doubled separator collapses: "d" and
  // "/x" give "d/x". A name with ".." can climb out: "a" and "../../b" give "../b".
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

Status MakeDirectories(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Status::OK() : pathFailure("mkdir", path, ENOTDIR);
  }
  // Create the parent first, trailing separators aside.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // The search starts at the last character that is not a separator, so "a/b/" finds the slash at
  // index 1 and the parent "a".
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  // With no slash, or only the leading one, the parent is the working directory or the root, and
  // the recursion ends.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (Status made = MakeDirectories(parent); !made.ok()) return made;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    // Saved because the stat below may overwrite errno, and the failure to report is mkdir's.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::OK();
    return pathFailure("mkdir", path, err);
  }
  return Status::OK();
}

namespace {

// The directory and the base name of `path`.
std::pair<std::string, std::string> splitPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  // A slash at index 0 is kept, so "/x" gives "/" and "x" rather than an empty directory.
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

// ".NAME.tmp-" beside NAME: hidden, and its extension never a signature one.
std::string temporaryPrefix(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // "out/a.db" gives "out/.a.db.tmp-". Staying in the target's directory keeps both names on one
  // file system, which rename requires.
  return (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." + base +
         std::string(kTemporaryMark);
}

// Whether files made with O_TMPFILE can be given a name later: linkat
// through /proc/self/fd, which needs no privilege.
bool anonymous_files_allowed = true;  // tests turn them off

bool canNameAnonymousFiles() {
  // The access check runs once per process, while the test switch is read on each call and so can
  // be flipped between files.
  static const bool can = access("/proc/self/fd", X_OK) == 0;
  return can && anonymous_files_allowed;
}

// Writes all of `data` to `fd`; false with errno set on failure.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than asked; the loop goes on with the rest. Empty data succeeds
    // without a system call.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writeback is started every this many bytes, so that the flush before the
// rename finds little left to do.
constexpr uint64_t kWritebackStep = 8 * 1024 * 1024;

}  // namespace

dbfetch::Result<std::unique_ptr<StagedFile>> StagedFile::Create(const std::string& path) {
  using R = dbfetch::Result<std::unique_ptr<StagedFile>>;
  std::unique_ptr<StagedFile> staged(new StagedFile(path));
  const std::string dir = splitPath(path).first;
  if (canNameAnonymousFiles()) {
    // O_TMPFILE takes the directory, not a file name. O_EXCL must stay out here, because with it
    // the file could not be linked to a name in Park.
    staged->fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (staged->fd_ >= 0) return staged;
    // File systems without O_TMPFILE (NFS among them) get a named file; any
    // other failure recurs there, with the file's name in its text.
  }
  const std::string prefix = temporaryPrefix(path);
  for (int attempt = 0; attempt < 100 && staged->fd_ < 0; ++attempt) {
    staged->temporary_ = prefix + TemporarySuffix();
    // O_EXCL makes a name already in use fail with EEXIST, a symbolic link included, and the next
    // round tries another suffix.
    staged->fd_ = ::open(staged->temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (staged->fd_ < 0 && errno != EEXIST) return R::Error(pathFailure("open", staged->temporary_, errno));
  }
  if (staged->fd_ < 0) return R::Error(pathFailure("open", staged->temporary_, EEXIST));
  return staged;
}

StagedFile::~StagedFile() {
  // For a file without a name, closing the last descriptor is what frees its data.
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty() && !committed_) ::unlink(temporary_.c_str());
}

std::string StagedFile::shownPath() const { return temporary_.empty() ? path_ : temporary_; }

Status StagedFile::Write(std::string_view data) {
  if (fd_ < 0) return Status::Error("write " + shownPath() + ": file is closed");
  if (!writeAll(fd_, data)) return pathFailure("write", shownPath(), errno);
  size_ += data.size();
  // After writes of 5 and 4 MiB the total of 9 MiB passes the step, so writeback starts for bytes
  // 0 to 9 MiB and the next count begins there. The call only starts the work and its result is
  // not needed: Sync is what waits and reports errors.
  if (size_ - written_back_ >= kWritebackStep) {
    sync_file_range(fd_, static_cast<off_t>(written_back_), static_cast<off_t>(size_ - written_back_),
                    SYNC_FILE_RANGE_WRITE);
    written_back_ = size_;
  }
  return Status::OK();
}

Status StagedFile::Sync() {
  // synced_size_ starts at UINT64_MAX, which no real size equals, so even an empty file is flushed
  // once. Standing before the descriptor check, this also lets a repeated call succeed after Park
  // has closed the file.
  if (synced_size_ == size_) return Status::OK();
  if (fd_ < 0) return Status::Error("sync " + shownPath() + ": file is closed");
  // The data and the size; timestamps need no flush of their own.
  if (fdatasync(fd_) != 0) return pathFailure("sync", shownPath(), errno);
  synced_size_ = size_;
  written_back_ = size_;
  return Status::OK();
}

Status StagedFile::Park() {
  if (parked_) return Status::OK();
  if (Status synced = Sync(); !synced.ok()) return synced;
  if (temporary_.empty()) {
    // An unnamed file gets a temporary name: rename, unlike linkat,
    // replaces the target in one step.
    const std::string prefix = temporaryPrefix(path_);
    // This entry is a link to the open file; AT_SYMLINK_FOLLOW makes linkat name the file itself
    // and not the entry in /proc.
    const std::string link = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; attempt < 100 && temporary_.empty(); ++attempt) {
      std::string name = prefix + TemporarySuffix();
      if (linkat(AT_FDCWD, link.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary_ = name;
      } else if (errno != EEXIST) {
        return pathFailure("link", name, errno);
      }
    }
    if (temporary_.empty()) return pathFailure("link", prefix, EEXIST);
  }
  // A regular file being replaced keeps its permission bits, and nothing
  // more (no setuid, setgid or sticky bit); given now, before any journal
  // names the file, so that a commit finished by the next run has them too.
  // Whatever else stands at the path, a symbolic link included, is
  // replaced like a missing file: its target is neither followed nor
  // copied.
  struct stat st;
  // This needs the open descriptor, so it comes before the close. A file with mode 04755 passes on
  // 0755.
  if (lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd_, st.st_mode & 0777);
  int rc = ::close(fd_);
  // Cleared before the result is looked at: Linux releases the descriptor even when close reports
  // an error, and a second close could hit a number that another thread has since been given.
  fd_ = -1;
  if (rc != 0) return pathFailure("close", temporary_, errno);
  parked_ = true;
  return Status::OK();
}

Status StagedFile::CheckReplaceable() const {
  struct stat st;
  // lstat and not stat: a symbolic link to a directory can be replaced by rename, a directory
  // cannot. A missing target passes.
  if (lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Status::Error("rename " + shownPath() + " " + path_ + ": " + strerror(EISDIR));
  }
  return Status::OK();
}

Status StagedFile::Commit(bool sync_directory) {
  // The flush inside Park must come before the rename; otherwise a crash could leave the target's
  // name on a file whose data never reached the disk.
  if (Status parked = Park(); !parked.ok()) return parked;
  if (rename(temporary_.c_str(), path_.c_str()) != 0) {
    return Status::Error("rename " + temporary_ + " " + path_ + ": " + strerror(errno));
  }
  // From here the temporary name is gone, and the destructor must not try to unlink it.
  committed_ = true;
  if (sync_directory) SyncDirectory(splitPath(path_).first);
  return Status::OK();
}

void SyncDirectory(const std::string& dir) {
  // Makes renames in it durable; the data is already safe either way.
  FileDescriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) fsync(directory.get());
}

Status WriteFileAtomically(const std::string& path, std::string_view content) {
  dbfetch::Result<std::unique_ptr<StagedFile>> staged = StagedFile::Create(path);
  if (!staged.ok()) return Status::Error(staged.error());
  // An early return drops the staged file, whose destructor clears up.
  if (Status written = staged.value()->Write(content); !written.ok()) return written;
  return staged.value()->Commit();
}

dbfetch::Result<std::unique_ptr<SpoolFile>> SpoolFile::Create(const std::string& dir) {
  using R = dbfetch::Result<std::unique_ptr<SpoolFile>>;
  std::unique_ptr<SpoolFile> spool(new SpoolFile());
  // Opened for reading too, as the content is read back, and with 0600 because nobody else needs
  // it. No name is ever given, so /proc is not needed as it is for StagedFile.
  spool->fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (spool->fd_ >= 0) return spool;
  // Without O_TMPFILE: a named file, unlinked at once.
  const std::string prefix = JoinPath(dir, ".spool") + std::string(kTemporaryMark);
  std::string path;
  for (int attempt = 0; attempt < 100 && spool->fd_ < 0; ++attempt) {
    // The name has the shape that IsTemporaryFileName accepts, so a run killed between the open
    // and the unlink leaves a file that the sweep recognises.
    path = prefix + TemporarySuffix();
    spool->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (spool->fd_ >= 0) ::unlink(path.c_str());
    if (spool->fd_ < 0 && errno != EEXIST) return R::Error(pathFailure("open", path, errno));
  }
  if (spool->fd_ < 0) return R::Error(pathFailure("open", path, EEXIST));
  return spool;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status SpoolFile::Write(std::string_view data) {
  if (!writeAll(fd_, data)) return Status::Error(std::string("write spool file: ") + strerror(errno));
  size_ += data.size();
  return Status::OK();
}

// Returns fewer than n bytes only at the end of the file. pread does not move the file position,
// so reads may be mixed with Write, which keeps appending.
dbfetch::Result<size_t> SpoolFile::ReadAt(uint64_t offset, void* buffer, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = pread(fd_, static_cast<char*>(buffer) + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return dbfetch::Result<size_t>::Error(std::string("read spool file: ") + strerror(errno));
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

dbfetch::Result<KeyFile> ReadKeyFile(const std::string& path) {
  using R = dbfetch::Result<KeyFile>;
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return R::Error(pathFailure("open", path, errno));
  KeyFile read;
  struct stat st;
  // Asked of the open descriptor, so type, mode and owner belong to the very file the key is read
  // from, even if the path is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) return R::Error(pathFailure("stat", path, errno));
  read.regular = S_ISREG(st.st_mode);
  read.mode = static_cast<uint32_t>(st.st_mode & 07777);
  read.owner = static_cast<uint32_t>(st.st_uid);
  constexpr size_t kMaxKeyFile = 64 * 1024;
  std::string text;
  char buffer[4096];
  // Stops at the first line end, so a pipe or terminal that stays open after sending the key does
  // not block the read.
  while (text.size() < kMaxKeyFile && text.find('\n') == std::string::npos) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return R::Error(pathFailure("read", path, errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  // '\r' is in the set, which takes care of CRLF line ends.
  const char* kSpace = " \t\r\v\f";
  size_t first = line.find_first_not_of(kSpace);
  if (first != std::string_view::npos) {
    // For " ab \r" the first kept index is 1 and the last 2, so 2 - 1 + 1 = 2 characters remain. A
    // line of white space alone leaves the key empty.
    read.key = std::string(line.substr(first, line.find_last_not_of(kSpace) - first + 1));
  }
  return read;
}

bool KeyFileTooOpen(const KeyFile& file, uint32_t reader) {
  if (!file.regular) return false;
  // With mode 0640, the reader's own file is too open (0640 & 077 = 040), while one owned by root
  // is not (0640 & 07 = 0).
  return (file.mode & (file.owner == reader ? 077u : 07u)) != 0;
}

bool PathExists(const std::string& path) {
  struct stat st;
  // Any failure counts as absent, including a parent directory that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

Status ReadFileInPieces(const std::string& path, uint64_t max,
                        const std::function<Status(std::string_view)>& piece) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a pipe, so that the type
  // check below can refuse it.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return pathFailure("open", path, errno);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return pathFailure("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Status::Error("read " + path + ": not a regular file");
  auto tooLarge = [&] {
    return Status::Error("read " + path + ": file exceeds the limit of " + dbfetch::LimitText(max));
  };
  // The limit itself is already too much: with max 100, a file of 99 bytes passes and one of 100
  // fails.
  if (static_cast<uint64_t>(st.st_size) >= max) return tooLarge();
  constexpr size_t kPiece = 1024 * 1024;
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(file.get(), buffer.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathFailure("read", path, errno);
    if (n == 0) return Status::OK();
    total += static_cast<uint64_t>(n);
    if (total >= max) return tooLarge();  // it grew meanwhile
    // The view is valid only during this call, as the next read reuses the buffer. Pieces already
    // handed over are not taken back when a later read fails.
    if (Status taken = piece(std::string_view(buffer.get(), static_cast<size_t>(n))); !taken.ok())
      return taken;
  }
}

dbfetch::Result<std::string> ReadWholeFile(const std::string& path, uint64_t max) {
  std::string content;
  Status read = ReadFileInPieces(path, max, [&](std::string_view piece) {
    try {
      content.append(piece);
    } catch (const std::exception&) {
      return Status::Error("read " + path + ": out of memory");
    }
    return Status::OK();
  });
  if (!read.ok()) return dbfetch::Result<std::string>::Error(read);
  return content;
}

bool IsTemporaryFileName(std::string_view name) {
  // "." NAME ".tmp-" and ten letters or digits, NAME not empty.
  if (name.size() < 2 + kTemporaryMark.size() + kSuffixLength || name[0] != '.') return false;
  std::string_view suffix = name.substr(name.size() - kSuffixLength);
  std::string_view mark =
      name.substr(name.size() - kSuffixLength - kTemporaryMark.size(), kTemporaryMark.size());
  return mark == kTemporaryMark && suffix.find_first_not_of(kSuffixChars) == std::string_view::npos;
}

std::vector<std::string> RemoveStaleTemporaryFiles(const std::string& dir) {
  std::vector<std::string> not_ours;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  // A directory that cannot be opened gives an empty list, the same as one with nothing to report.
  if (!d) return not_ours;
  while (dirent* e = readdir(d.get())) {
    if (!IsTemporaryFileName(e->d_name)) continue;
    struct stat st;
    std::string path = JoinPath(dir, e->d_name);
    // lstat keeps a symbolic link with such a name from being taken for the file it points to.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != geteuid()) {
      not_ours.push_back(std::move(path));
    } else {
      ::unlink(path.c_str());
    }
  }
  // readdir gives no fixed order; sorting makes the report repeatable.
  std::sort(not_ours.begin(), not_ours.end());
  return not_ours;
}

DirectoryLock::~DirectoryLock() {
  // Closing the descriptor releases the flock; the lock file itself stays.
  if (fd_ >= 0) ::close(fd_);
}

Status DirectoryLock::Acquire(const std::string& dir, bool* held_elsewhere) {
  *held_elsewhere = false;
  // A file opened for writing: flock on a directory opened read-only fails
  // on NFS. The file stays in place, empty, between runs.
  const std::string path = JoinPath(dir, kLockFileName);
  // O_NOFOLLOW refuses a symbolic link in the lock file's place, and O_CLOEXEC keeps a program
  // started by this process from holding the lock on.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (fd < 0) return pathFailure("open", path, errno);
  // flock belongs to this open of the file, so a second DirectoryLock on the same directory
  // conflicts even within one process.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    *held_elsewhere = err == EWOULDBLOCK;
    return pathFailure("flock", path, err);
  }
  // An earlier lock is let go only once the new one is held; a failed call leaves it as it was.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return Status::OK();
}

// A plain pointer without synchronisation: set it while no other thread is making temporary names.
void SetTemporaryNameSourceForTesting(std::string (*next)()) { name_source = next; }

// Affects StagedFile alone; SpoolFile still tries O_TMPFILE first.
void SetAnonymousFilesForTesting(bool allowed) { anonymous_files_allowed = allowed; }

}  // namespace vedevo
