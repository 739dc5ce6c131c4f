/*
 * Resolves the executable's path once and caches it in a mutex-guarded string that tests can
 * overwrite. From that path it derives the program folder, paths relative to that folder, and the
 * settings file's name.
 */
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
  // An empty report becomes the bare name "synczelcora", so ExecutableDir then yields ".".
  return path.empty() ? "synczelcora" : path;
}

}  // namespace

std::string ExecutablePath() {
  std::lock_guard lock(g_mutex);
  // An override set to "" is replaced by the system path on the next read.
  if (g_override.empty()) g_override = SystemExecutablePath();
  return g_override;
}

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  // A root ("/", "C:/") keeps its separator: without it, it would no longer
  // be absolute ("C:" is the current folder of drive C).
  std::string dir = path.substr(0, slash);
  // For "C:/prog.exe" the folder "C:" is not absolute while "C:/" is, so the separator is put
  // back; for "/a/b" the folder "/a" is already absolute and is left as it is.
  if (!platform::IsAbsolutePath(dir) && platform::IsAbsolutePath(path.substr(0, slash + 1))) dir += '/';
  return dir;
}

std::string ExecutableDir() { return FolderOf(ExecutablePath()); }

std::string BesideFolder(const std::string& folder, const std::string& path) {
  if (path.empty() || platform::IsAbsolutePath(path)) return path;
  return folder.ends_with('/') ? folder + path : folder + "/" + path;
}

std::string BesideExecutable(const std::string& path) { return BesideFolder(ExecutableDir(), path); }

std::string SettingsFilePathFor(const std::string& exe) {
  auto slash = exe.find_last_of('/');
  auto dot = exe.find_last_of('.');
  // The test dot > slash + 1 rejects a dot that starts the file name: "/x/.cfg" gives
  // "/x/.cfg.ini" while "/x/app.exe" gives "/x/app.ini"; dot > 0 does the same for a name like
  // ".cfg" that has no slash.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) && dot > 0) {
    return exe.substr(0, dot) + ".ini";
  }
  return exe + ".ini";
}

std::string SettingsFilePath() { return SettingsFilePathFor(ExecutablePath()); }

void SetExecutablePathForTesting(const std::string& path) {
  std::lock_guard lock(g_mutex);
  g_override = path;
}

}  // namespace sz
