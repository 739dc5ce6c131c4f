#include "config/paths.h"

#include <unistd.h>

#include <climits>
#include <mutex>

namespace sz {
namespace {

std::mutex g_mutex;
std::string g_override;

std::string ReadProcSelfExe() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return "synczelcora";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string ExecutablePath() {
  std::lock_guard lock(g_mutex);
  if (g_override.empty()) g_override = ReadProcSelfExe();
  return g_override;
}

std::string ExecutableDir() {
  std::string exe = ExecutablePath();
  auto slash = exe.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return exe.substr(0, slash);
}

std::string SettingsFilePath() {
  std::string exe = ExecutablePath();
  auto slash = exe.find_last_of('/');
  auto dot = exe.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    return exe.substr(0, dot) + ".ini";
  }
  return exe + ".ini";
}

void SetExecutablePathForTesting(const std::string& path) {
  std::lock_guard lock(g_mutex);
  g_override = path;
}

}  // namespace sz
