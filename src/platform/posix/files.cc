// Files and folders on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cerrno>

#include "platform/files.h"
#include "platform/posix/posix_util.h"

namespace sz::platform {
namespace {

using posix::Fd;

std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

using posix::Errno;

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISLNK(mode)) return FileKind::kSymlink;
  return FileKind::kOther;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("Unable to write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

}  // namespace

namespace posix {

FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.dev = static_cast<uint64_t>(st.st_dev);
  id.ino = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  id.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return id;
}

}  // namespace posix

Status GetFileInfo(const std::string& path, FileInfo& info, bool follow_links) {
  info = {};
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Errno("Unable to examine " + path, errno);
  info.kind = KindOf(st.st_mode);
  info.identity = posix::IdentityOf(st);
  return Status::Ok();
}

Status ReadRegularFile(const std::string& path, std::string& out, const ReadOptions& options) {
  out.clear();
  const std::string context = "Unable to read " + path;
  // O_NONBLOCK: a FIFO put in a file's place must not block the caller.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return Errno(context, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Errno(context, errno);
  if (S_ISDIR(st.st_mode)) return Errno(context, EISDIR);
  if (!S_ISREG(st.st_mode)) return Status::Fail(Errc::kNotRegularFile, context);
  if (static_cast<uint64_t>(st.st_size) > options.max_bytes) return Status::Fail(Errc::kTooLarge, context);
  if (options.identity) *options.identity = posix::IdentityOf(st);
  try {
    out.reserve(static_cast<size_t>(st.st_size));
  } catch (const std::exception&) {
    return Errno(context, ENOMEM);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      out.clear();
      return Errno(context, err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > options.max_bytes) {
      // Grew past the limit while being read.
      out.clear();
      return Status::Fail(Errc::kTooLarge, context);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return Status::Ok();
}

Status AppendToFile(const std::string& path, std::string_view data) {
  const std::string context = "Unable to write " + path;
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
  if (fd.get() < 0) return Errno(context, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Errno(context, errno);
  if (!S_ISREG(st.st_mode)) return Status::Fail(Errc::kNotRegularFile, context);
  return WriteAll(fd.get(), data, path);
}

namespace {

// The permission bits of a new private file in `folder`: 0660 where the
// folder is shared by its group (group-writable, set-group-ID), else 0600.
mode_t PrivateModeIn(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0 && (st.st_mode & S_ISGID) && (st.st_mode & S_IWGRP)) return 0660;
  return 0600;
}

}  // namespace

Status WriteFileAtomically(const std::string& path, std::string_view content, NewFileAccess access) {
  // Replace the file a symbolic link points to, not the link itself.
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) target = resolved;
  }
  const bool had_file = ::stat(target.c_str(), &st) == 0;
  // The bits the new file ends with; none when the umask decides.
  std::optional<mode_t> mode;
  if (had_file) mode = st.st_mode & 07777;
  else if (access == NewFileAccess::kPrivate) mode = PrivateModeIn(ParentOf(target));

  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    tmp = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // Mode 0666 lets the umask give a new file the usual permissions; a file
    // with bits of its own is private until they are set, so that nobody
    // opens it meanwhile.
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? 0600 : 0666);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) return Errno("Unable to create " + tmp, errno);
  Fd fd(raw);
  Status status = [&]() -> Status {
    if (mode) {
      // The old file's group, when it had another one: if this user may not
      // give it that group, the group loses its access rather than another
      // group gaining it.
      if (had_file && (*mode & 0070)) {
        struct stat now {};
        if (::fstat(fd.get(), &now) == 0 && now.st_gid != st.st_gid && ::fchown(fd.get(), -1, st.st_gid) != 0) {
          *mode &= ~static_cast<mode_t>(0070);
        }
      }
      if (::fchmod(fd.get(), *mode) != 0) return Errno("Unable to set the mode of " + tmp, errno);
    }
    if (Status s = WriteAll(fd.get(), content, tmp); !s.ok()) return s;
    if (::fsync(fd.get()) != 0) return Errno("Unable to write " + tmp, errno);
    if (fd.Close() != 0) return Errno("Unable to write " + tmp, errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return Errno("Unable to replace " + target, errno);
    return Status::Ok();
  }();
  if (!status.ok()) {
    ::unlink(tmp.c_str());
    return status;
  }
  // Make the rename itself durable; losing this only risks the old content
  // coming back after a power cut, so a failure here is not reported.
  Fd dir(::open(ParentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return Status::Ok();
}

Status CreateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return Status::Ok();
  int err = errno;
  const std::string context = "Unable to create the folder " + path;
  if (err != EEXIST) return Errno(context, err);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Errno(context, ENOTDIR);
  return Status::Ok();
}

Status CreateFolders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Errno("Unable to create the folder " + path, ENOTDIR);
  }
  std::string parent = ParentOf(path);
  if (parent != path) {
    if (Status s = CreateFolders(parent); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errno("Unable to create the folder " + path, errno);
  }
  return Status::Ok();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Errno("Unable to delete " + path, errno);
  return Status::Ok();
}

bool IsAbsolutePath(std::string_view path) { return path.starts_with('/'); }

std::string CanonicalPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return {};
  std::string out = resolved;
  ::free(resolved);
  return out;
}

// ------------------------------------------------------------------- folders

struct DirectoryReader::Impl {
  DIR* dir = nullptr;
  FileIdentity identity;
  ~Impl() {
    if (dir) ::closedir(dir);
  }
};

DirectoryReader::DirectoryReader() : impl_(std::make_unique<Impl>()) {}
DirectoryReader::~DirectoryReader() = default;

Status DirectoryReader::Open(const std::string& path) {
  if (impl_->dir) {
    ::closedir(impl_->dir);
    impl_->dir = nullptr;
  }
  impl_->identity = {};
  // O_NONBLOCK: opening must never wait, whatever sits at the path.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errno("Unable to list " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Errno("Unable to list " + path, err);
  }
  impl_->identity = posix::IdentityOf(st);
  impl_->dir = ::fdopendir(fd);
  if (!impl_->dir) {
    int err = errno;
    ::close(fd);
    return Errno("Unable to list " + path, err);
  }
  return Status::Ok();
}

const FileIdentity& DirectoryReader::identity() const { return impl_->identity; }

bool DirectoryReader::Next(DirEntry& entry) {
  if (!impl_->dir) return false;
  for (;;) {
    dirent* e = ::readdir(impl_->dir);
    if (!e) return false;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entry.name.assign(name);
    switch (e->d_type) {
      case DT_REG: entry.kind = FileKind::kRegular; break;
      case DT_DIR: entry.kind = FileKind::kDirectory; break;
      case DT_LNK: entry.kind = FileKind::kSymlink; break;
      case DT_UNKNOWN: {
        // Some file systems do not say; ask about the entry itself.
        struct stat st {};
        entry.kind = ::fstatat(::dirfd(impl_->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0
                         ? KindOf(st.st_mode)
                         : FileKind::kUnknown;
        break;
      }
      default: entry.kind = FileKind::kOther;
    }
    return true;
  }
}

}  // namespace sz::platform
