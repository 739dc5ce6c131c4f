// The program, the console, the desktop and termination requests on POSIX
// systems.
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

#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/locks.h"
#include "platform/program.h"
#include "platform/posix/posix_util.h"

extern char** environ;

namespace sz::platform {

using posix::Errno;

namespace {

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

// The desktop's services need nothing of the thread here.
WindowThreadServices::WindowThreadServices() = default;
WindowThreadServices::~WindowThreadServices() = default;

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
