#include "config/file_util.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "config/errors.h"

namespace sz {
namespace {

std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result (a late write error shows up here).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

void WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("Unable to write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  // O_NONBLOCK: a FIFO put in a file's place must not block the caller.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    ThrowErrno("Unable to read " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) ThrowErrno("Unable to read " + path, errno);
  if (S_ISDIR(st.st_mode)) ThrowErrno("Unable to read " + path, EISDIR);
  if (!S_ISREG(st.st_mode)) throw IoError("Unable to read " + path + ": not a regular file");
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("Unable to read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void WriteFileAtomically(const std::string& path, std::string_view content) {
  // Replace the file a symbolic link points to, not the link itself.
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) target = resolved;
  }
  bool had_file = ::stat(target.c_str(), &st) == 0;

  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    tmp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // Mode 0666 lets the umask give a new file the usual permissions.
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) ThrowErrno("Unable to create " + tmp, errno);
  Fd fd(raw);
  try {
    if (had_file && ::fchmod(fd.get(), st.st_mode & 07777) != 0) {
      ThrowErrno("Unable to set the mode of " + tmp, errno);
    }
    WriteAll(fd.get(), content, tmp);
    if (::fsync(fd.get()) != 0) ThrowErrno("Unable to write " + tmp, errno);
    if (fd.Close() != 0) ThrowErrno("Unable to write " + tmp, errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      ThrowErrno("Unable to replace " + target, errno);
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // Make the rename itself durable; losing this only risks the old content
  // coming back after a power cut, so a failure here is not reported.
  Fd dir(::open(ParentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

void CreateFolders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    ThrowErrno("Unable to create the folder " + path, ENOTDIR);
  }
  std::string parent = ParentOf(path);
  if (parent != path) CreateFolders(parent);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    ThrowErrno("Unable to create the folder " + path, errno);
  }
}

}  // namespace sz
