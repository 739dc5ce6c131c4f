// Locks on POSIX systems: on a file's name (flock), on a file itself (an
// open-file-description lock on one byte) with who holds it, and the
// session's claims.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/locks.h"
#include "platform/desktop.h"
#include "platform/posix/posix_util.h"

namespace sz::platform {

using posix::Errno;

bool ClaimInSession(std::string_view name) {
  const std::string path = SessionLockPath(name);
  if (path.empty()) return true;
  // Held until the process ends; the system frees it then.
  static std::mutex mutex;
  static std::vector<std::unique_ptr<ExclusiveFileLock>> held;
  std::lock_guard lock(mutex);
  auto claim = std::make_unique<ExclusiveFileLock>();
  if (claim->TryAcquire(path) == ExclusiveFileLock::Result::kHeldElsewhere) return false;
  held.push_back(std::move(claim));
  return true;
}

ExclusiveFileLock::~ExclusiveFileLock() { Release(); }

void ExclusiveFileLock::Release() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

namespace {

// A lock file everyone who may use its folder can open: made readable by all
// when this call creates it (whatever the umask), opened for reading only.
int OpenSharedLockFile(const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
  if (fd >= 0) {
    ::fchmod(fd, 0644);
    return fd;
  }
  if (errno != EEXIST) return -1;
  return ::open(path.c_str(), kFlags);
}

}  // namespace

ExclusiveFileLock::Result ExclusiveFileLock::TryAcquire(const std::string& path, Status* status, Sharing sharing) {
  if (handle_ >= 0) return Result::kAcquired;
  // O_NOFOLLOW: in a shared folder a planted link must not point us at some
  // other file. O_CLOEXEC: programs we start (the file manager) must not
  // inherit the lock. flock needs no more than a descriptor open for reading.
  int fd = sharing == Sharing::kShared
               ? OpenSharedLockFile(path)
               : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (status) *status = Errno("Unable to open the lock file " + path, errno);
    return Result::kUnavailable;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Result::kHeldElsewhere;
    if (status) *status = Errno("Unable to lock " + path, err);
    return Result::kUnavailable;
  }
  handle_ = fd;
  return Result::kAcquired;
}

namespace {

// The byte the lock lies on: far past any content, and past SQLite's locks
// (1 GiB and the 510 bytes after it).
constexpr off_t kIdentityLockByte = static_cast<off_t>(0x7FFFFFFF00000000LL);

// One descriptor per file (device, inode) for the life of the process, and
// whether a FileIdentityLock of this process holds the lock on it.
struct IdentityEntry {
  int fd = -1;
  bool held = false;
};
std::mutex g_identity_mutex;
std::map<std::pair<uint64_t, uint64_t>, IdentityEntry> g_identity_files;

int SetIdentityLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kIdentityLockByte;
  fl.l_len = 1;
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// A child made by fork shares the parent's open files, and with them the
// parent's locks: it starts with none of its own (its copies of the
// descriptors are dropped; the parent keeps its locks).
void ForgetIdentityFilesInChild() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork([] { g_identity_mutex.lock(); }, [] { g_identity_mutex.unlock(); },
                     [] {
                       for (auto& [key, entry] : g_identity_files) ::close(entry.fd);
                       g_identity_files.clear();
                       g_identity_mutex.unlock();
                     });
  });
}

}  // namespace

FileIdentityLock::~FileIdentityLock() { Release(); }

void FileIdentityLock::Release() {
  if (handle_ < 0) return;
  std::lock_guard lock(g_identity_mutex);
  for (auto& [key, entry] : g_identity_files) {
    if (entry.fd == static_cast<int>(handle_)) {
      SetIdentityLock(entry.fd, F_UNLCK);
      entry.held = false;
    }
  }
  handle_ = -1;
}

FileIdentityLock::Result FileIdentityLock::TryAcquire(const std::string& path, Status* status) {
  if (handle_ >= 0) return Result::kAcquired;
  auto fail = [&](std::string context, int err) {
    if (status) *status = Errno(std::move(context), err);
    return Result::kUnavailable;
  };
  ForgetIdentityFilesInChild();
  std::lock_guard lock(g_identity_mutex);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("Unable to open " + path, errno);
  if (!S_ISREG(st.st_mode)) return fail("Unable to lock " + path + " (not a regular file)", EINVAL);
  auto found = g_identity_files.find({st.st_dev, st.st_ino});
  if (found == g_identity_files.end()) {
    // Opened for writing: a lock of the file is for those who may change it.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail("Unable to open " + path + " for writing", errno);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      // Replaced between the two looks: a descriptor, once opened, is kept
      // (see above), under the identity it really has.
      const int err = errno ? errno : EAGAIN;
      g_identity_files.try_emplace({opened.st_dev, opened.st_ino}, IdentityEntry{fd, false});
      return fail("Unable to lock " + path + " (replaced while being opened)", err);
    }
    found = g_identity_files.emplace(std::make_pair(st.st_dev, st.st_ino), IdentityEntry{fd, false}).first;
  }
  IdentityEntry& entry = found->second;
  if (entry.held) return Result::kHeldElsewhere;
  if (int err = SetIdentityLock(entry.fd, F_WRLCK); err != 0) {
    if (err == EAGAIN || err == EACCES) return Result::kHeldElsewhere;
    return fail("Unable to lock " + path, err);
  }
  entry.held = true;
  handle_ = entry.fd;
  return Result::kAcquired;
}

namespace {

// "processo 123 (synczelcora) do usuário maria"
std::string DescribeProcess(const std::string& pid) {
  std::string who = "processo " + pid;
  std::string comm;
  if (ReadRegularFile("/proc/" + pid + "/comm", comm).ok()) {
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
    who += " (" + comm + ")";
  }
  struct stat proc {};
  if (::stat(("/proc/" + pid).c_str(), &proc) == 0) {
    const passwd* pw = ::getpwuid(proc.st_uid);
    who += " do usuário " + (pw && pw->pw_name ? std::string(pw->pw_name) : std::to_string(proc.st_uid));
  }
  return who;
}

bool AllDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// In a table of locks (/proc/locks, or the "lock:" lines of an fdinfo file),
// a lock on the file `id` ("maj:min:inode") that covers `byte`, and its pid
// as shown ("" when none covers it).
std::string LockCovering(const std::string& table, const std::string& id, long long byte) {
  const std::string needle = " " + id + " ";
  for (size_t at = 0; (at = table.find(needle, at)) != std::string::npos; at += needle.size()) {
    size_t line = table.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    const size_t pid_at = table.rfind(' ', at - 1);
    if (pid_at == std::string::npos || pid_at < line) continue;
    long long start = 0;
    char end[32] = {};
    if (std::sscanf(table.c_str() + at + needle.size(), "%lld %31s", &start, end) != 2) continue;
    const bool to_eof = std::string_view(end) == "EOF";
    if (byte < start || (!to_eof && byte > std::atoll(end))) continue;
    return table.substr(pid_at + 1, at - pid_at - 1);
  }
  return "";
}

}  // namespace

// A lock shows as "<type> ADVISORY <mode> <pid> <maj>:<min>:<inode> <start>
// <end>" in /proc/locks, with pid -1 for a lock of an open file (as ours);
// that one is found in /proc/<pid>/fdinfo of the process that holds the open
// file, where this user may look (its own processes; all of them for root).
std::string FileIdentityLock::Holder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  const long long byte = static_cast<long long>(kIdentityLockByte);
  std::string table;
  if (!ReadRegularFile("/proc/locks", table).ok()) return "";
  const std::string pid = LockCovering(table, id, byte);
  if (pid.empty()) return "";
  if (AllDigits(pid.c_str())) return DescribeProcess(pid);
  // Whose open file holds it.
  DIR* procs = ::opendir("/proc");
  if (!procs) return "";
  std::string found;
  while (const dirent* p = ::readdir(procs)) {
    if (!AllDigits(p->d_name)) continue;
    const std::string fdinfo = std::string("/proc/") + p->d_name + "/fdinfo";
    DIR* fds = ::opendir(fdinfo.c_str());
    if (!fds) continue;
    while (const dirent* f = ::readdir(fds)) {
      std::string info;
      if (!AllDigits(f->d_name) || !ReadRegularFile(fdinfo + "/" + f->d_name, info).ok()) continue;
      if (!LockCovering(info, id, byte).empty()) {
        found = DescribeProcess(p->d_name);
        break;
      }
    }
    ::closedir(fds);
    if (!found.empty()) break;
  }
  ::closedir(procs);
  return found;
}

namespace {

// A folder of the user's own that nobody else may write: a real folder (not
// a link to one), owned by the user, without write permission for group or
// others, and usable by the user.
bool IsPrivateFolder(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0 && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

std::string SessionLockPath(std::string_view name) {
  const std::string file = "/" + std::string(name) + ".lock";
  // Missing after su or sudo -u, or still naming the first user's folder:
  // then it is not ours, and a per-user folder of our own stands in. Never a
  // name in the shared /tmp, which another user could create first and hold.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && runtime[0] == '/' && IsPrivateFolder(runtime)) return runtime + file;
  std::vector<std::string> homes;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') homes.emplace_back(home);
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') homes.emplace_back(pw->pw_dir);
  for (const std::string& home : homes) {
    const std::string dir = home + "/.cache/SyncZelcora";
    if (!IsPrivateFolder(dir)) CreateFolders(dir);
    if (IsPrivateFolder(dir)) return dir + file;
  }
  return "";
}

}  // namespace sz::platform
