#include "config/paths.h"

#include <mutex>

#include "platform/files.h"
#include "platform/program.h"

namespace sz {
namespace {

std::mutex g_mutex;
std::string g_override;

std::string SystemExecutablePath() {
  std::string path = platform::ExecutablePath();
  return path.empty() ? "synczelcora" : path;
}

}  // namespace

std::string ExecutablePath() {
  std::lock_guard lock(g_mutex);
  if (g_override.empty()) g_override = SystemExecutablePath();
  return g_override;
}

std::string ExecutableDir() {
  std::string exe = ExecutablePath();
  auto slash = exe.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // A root ("/", "C:/") keeps its separator: without it, it would no longer
  // be absolute ("C:" is the current folder of drive C).
  std::string dir = exe.substr(0, slash);
  if (!platform::IsAbsolutePath(dir) && platform::IsAbsolutePath(exe.substr(0, slash + 1))) dir += '/';
  return dir;
}

std::string BesideExecutable(const std::string& path) {
  if (path.empty() || platform::IsAbsolutePath(path)) return path;
  const std::string dir = ExecutableDir();
  return dir.ends_with('/') ? dir + path : dir + "/" + path;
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
