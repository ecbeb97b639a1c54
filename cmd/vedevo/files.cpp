#include "cmd/vedevo/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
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
  return Status::Error(std::string(op) + " " + path + ": " + strerror(err));
}

// The temporary file being written, for RemovePendingTemporaryFile. A fixed
// buffer, so a signal handler can read it without allocating.
char pending_path[4096];
volatile sig_atomic_t pending = 0;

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

// A temporary file from its creation until it is renamed into place or
// removed. It is registered for RemovePendingTemporaryFile as it is created,
// with the terminating signals held off in between, so an interruption at any
// point leaves nothing behind; a name that was taken is never registered, so
// the file of that name is never removed.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (created_ && !kept_) ::unlink(path_.c_str());
    unregister();
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Creates the file; returns the descriptor, or -1 with errno set.
  int Create() {
    sigset_t terminating, previous;
    sigemptyset(&terminating);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&terminating, signal);
    pthread_sigmask(SIG_BLOCK, &terminating, &previous);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    int saved = errno;
    created_ = fd >= 0;
    if (created_ && path_.size() < sizeof pending_path) {
      memcpy(pending_path, path_.c_str(), path_.size() + 1);
      pending = 1;
      registered_ = true;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return fd;
  }
  // Renamed into place: no longer to be removed.
  void Keep() {
    kept_ = true;
    unregister();
  }

 private:
  void unregister() {
    if (registered_) pending = 0;
    registered_ = false;
  }

  std::string path_;
  bool created_ = false;
  bool registered_ = false;
  bool kept_ = false;
};

constexpr char kSuffixChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLength = 10;
constexpr std::string_view kTemporaryMark = ".tmp-";

std::string (*name_source)() = nullptr;  // tests choose the names

std::string randomSuffix() {
  if (name_source != nullptr) return name_source();
  static std::mt19937_64 rng{std::random_device{}()};
  std::string s(kSuffixLength, 'x');
  for (char& c : s) c = kSuffixChars[rng() % (sizeof kSuffixChars - 1)];
  return s;
}

}  // namespace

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
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? "" : CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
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
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (Status made = MakeDirectories(parent); !made.ok()) return made;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::OK();
    return pathFailure("mkdir", path, err);
  }
  return Status::OK();
}

Status WriteFileAtomically(const std::string& path, std::string_view content) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  // ".NAME.tmp-XXXXXXXXXX": hidden, and its extension is never a signature one.
  std::string prefix = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." + base +
                       std::string(kTemporaryMark);
  std::unique_ptr<TemporaryFile> tmp;
  int fd = -1;
  std::string tmp_path;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp_path = prefix + randomSuffix();
    tmp = std::make_unique<TemporaryFile>(tmp_path);
    fd = tmp->Create();
    if (fd < 0 && errno != EEXIST) return pathFailure("open", tmp_path, errno);
  }
  if (fd < 0) return pathFailure("open", tmp_path, EEXIST);
  FileDescriptor file(fd);

  // A regular file being replaced keeps its permission bits, and nothing
  // more (no setuid, setgid or sticky bit). Whatever else stands at the
  // path, a symbolic link included, is replaced like a missing file: its
  // target is neither followed nor copied.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd, st.st_mode & 0777);

  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathFailure("write", tmp_path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return pathFailure("sync", tmp_path, errno);
  if (file.Close() != 0) return pathFailure("close", tmp_path, errno);
  if (rename(tmp_path.c_str(), path.c_str()) != 0) {
    return Status::Error("rename " + tmp_path + " " + path + ": " + strerror(errno));
  }
  tmp->Keep();
  // Make the rename itself durable; the data is already safe either way.
  FileDescriptor directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) fsync(directory.get());
  return Status::OK();
}

dbfetch::Result<std::string> ReadKeyFile(const std::string& path) {
  using R = dbfetch::Result<std::string>;
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return R::Error(pathFailure("open", path, errno));
  constexpr size_t kMaxKeyFile = 64 * 1024;
  std::string text;
  char buffer[4096];
  while (text.size() < kMaxKeyFile && text.find('\n') == std::string::npos) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return R::Error(pathFailure("read", path, errno));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  const char* kSpace = " \t\r\v\f";
  size_t first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::string();
  return std::string(line.substr(first, line.find_last_not_of(kSpace) - first + 1));
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

dbfetch::Result<std::string> ReadWholeFile(const std::string& path, uint64_t max) {
  using R = dbfetch::Result<std::string>;
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return R::Error(pathFailure("open", path, errno));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return R::Error(pathFailure("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return R::Error("read " + path + ": not a regular file");
  auto tooLarge = [&] { return R::Error("read " + path + ": file exceeds the limit of " + dbfetch::LimitText(max)); };
  if (static_cast<uint64_t>(st.st_size) >= max) return tooLarge();
  std::string content;
  try {
    content.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    for (;;) {
      if (done == content.size()) {
        // The file may have grown since: take what more there is.
        if (content.size() + 1 >= max) break;
        content.resize(std::min<uint64_t>(std::max<size_t>(2 * content.size(), 64 * 1024), max));
      }
      ssize_t n = ::read(file.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return R::Error(pathFailure("read", path, errno));
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    if (done >= max) return tooLarge();
    content.resize(done);
  } catch (const std::exception&) {
    return R::Error("read " + path + ": out of memory");
  }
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

void RemoveStaleTemporaryFiles(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return;
  while (dirent* e = readdir(d.get())) {
    if (!IsTemporaryFileName(e->d_name)) continue;
    struct stat st;
    std::string path = JoinPath(dir, e->d_name);
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status DirectoryLock::Acquire(const std::string& dir, bool* held_elsewhere) {
  *held_elsewhere = false;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathFailure("open", dir, errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    *held_elsewhere = err == EWOULDBLOCK;
    return pathFailure("flock", dir, err);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return Status::OK();
}

void SetTemporaryNameSourceForTesting(std::string (*next)()) { name_source = next; }

void RemovePendingTemporaryFile() {
  if (pending) ::unlink(pending_path);
}

}  // namespace vedevo
