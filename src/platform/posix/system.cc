// The program, locks, the desktop and termination requests on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix_util.h"

extern char** environ;

namespace sz::platform {
namespace {

Status Errno(std::string context, int err) {
  return Status::Fail(std::error_code(err, std::generic_category()), std::move(context));
}

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string ConfigHome() {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base
  // directory rules say.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  return HomeFolder() + "/.config";
}

// A Desktop Entry string value: backslash, line ends and tab as escapes, and
// a leading blank as \s so that it is not trimmed.
std::string EscapeString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec line: always in double quotes, with the characters
// " ` $ and backslash escaped by a backslash, and % doubled so it is not taken
// as a field code.
std::string QuoteExecArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// ---------------------------------------------------------------- the program

std::string ExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string Utf8FromWide(std::wstring_view text) {
  // wchar_t holds whole code points here (UTF-32).
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    auto c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The terminal takes UTF-8 as it is.
void UseUtf8ConsoleOutput() {}

// A program started on its own is given no terminal here.
void ReleaseOwnConsole() {}

// A program here always has the standard streams it was started with.
void ReachParentConsole() {}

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

// The desktop's services need nothing of the thread here.
WindowThreadServices::WindowThreadServices() = default;
WindowThreadServices::~WindowThreadServices() = default;

// --------------------------------------------------------------------- locks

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

// ------------------------------------------------------------ the desktop

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string StartAtLoginEntryPath(std::string_view entry_name) {
  return ConfigHome() + "/autostart/" + std::string(entry_name);
}

Status SetStartAtLogin(std::string_view entry_name, bool on, const std::string& exe) {
  const std::string path = StartAtLoginEntryPath(entry_name);
  struct stat st {};
  bool present = ::lstat(path.c_str(), &st) == 0;
  if (on) {
    if (present) return Status::Ok();  // an existing entry is the user's; leave it
    std::string entry = "[Desktop Entry]\nType=Application\nName=SyncZelcora\n";
    entry += "Exec=" + EscapeString(QuoteExecArgument(exe)) + "\n";
    entry += "Path=" + EscapeString(FolderOf(exe)) + "\n";
    Status s = CreateFolders(FolderOf(path));
    if (s.ok()) s = WriteFileAtomically(path, entry);
    if (!s.ok()) s.context = "Unable to create the autostart entry " + path + "\n" + s.context;
    return s;
  }
  if (present && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Errno("Unable to remove the autostart entry " + path, errno);
  }
  return Status::Ok();
}

bool OpenInFileManager(const std::string& folder) {
  // The opener returns once it has handed the folder to the file manager;
  // children that have ended by the next call are collected then.
  static std::mutex mutex;
  static std::vector<pid_t> children;
  std::lock_guard lock(mutex);
  std::erase_if(children, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
  char opener[] = "xdg-open";
  std::string arg = folder;
  char* argv[] = {opener, arg.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) != 0) return false;
  children.push_back(pid);
  return true;
}

// ---------------------------------------------------- termination requests

void HoldTerminationRequests() {
  sigset_t set = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

struct TerminationWaiter::Impl {
  int signal_fd = -1;
  int wake_fd = -1;
  ~Impl() {
    if (signal_fd >= 0) ::close(signal_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

TerminationWaiter::TerminationWaiter() : impl_(std::make_unique<Impl>()) {
  sigset_t set = TerminationSignals();
  impl_->signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TerminationWaiter::~TerminationWaiter() = default;

bool TerminationWaiter::ok() const { return impl_->signal_fd >= 0 && impl_->wake_fd >= 0; }

void TerminationWaiter::Wake() {
  uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
}

TerminationWaiter::Woken TerminationWaiter::Wait(int timeout_ms, bool listen_to_wakes) {
  pollfd fds[2] = {{impl_->signal_fd, POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, listen_to_wakes ? 2 : 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Woken::kTermination;  // cannot wait any more: end cleanly
    if (n == 0) return Woken::kTimeout;
    if (fds[0].revents) return Woken::kTermination;
    uint64_t count = 0;
    if (::read(impl_->wake_fd, &count, sizeof count) < 0 && errno == EAGAIN) continue;
    return Woken::kWake;
  }
}

}  // namespace sz::platform
