// Linux: the start at login is an XDG autostart entry, a Desktop Entry file
// that the desktop session runs when the user logs in.
#include "config/autostart.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/errors.h"
#include "config/file_util.h"
#include "config/paths.h"

namespace sz {
namespace {

constexpr const char* kEntryName = "SyncZelcora.desktop";

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string ConfigHome() {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base
  // directory rules say.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  return HomeDir() + "/.config";
}

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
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

}  // namespace

std::string AutostartEntryPath() { return ConfigHome() + "/autostart/" + kEntryName; }

void SetStartWithWindows(bool on) {
  const std::string path = AutostartEntryPath();
  struct stat st {};
  bool present = ::lstat(path.c_str(), &st) == 0;
  if (on) {
    if (present) return;  // an existing entry is the user's; leave it
    const std::string exe = ExecutablePath();
    std::string entry = "[Desktop Entry]\nType=Application\nName=SyncZelcora\n";
    entry += "Exec=" + EscapeString(QuoteExecArgument(exe)) + "\n";
    entry += "Path=" + EscapeString(FolderOf(exe)) + "\n";
    try {
      CreateFolders(FolderOf(path));
      WriteFileAtomically(path, entry);
    } catch (const std::exception& e) {
      throw Wrap("Unable to create the autostart entry " + path, e);
    }
  } else if (present && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw Error("Unable to remove the autostart entry " + path + ": " + std::strerror(errno));
  }
}

}  // namespace sz
