// The start at login is the platform's own mechanism (on Linux an XDG
// autostart entry, a Desktop Entry file the session runs at login).
#include "config/autostart.h"

#include "config/errors.h"
#include "config/paths.h"
#include "platform/desktop.h"
#include "platform/program.h"

namespace sz {
namespace {

constexpr const char* kEntryName = "SyncZelcora.desktop";

}  // namespace

std::string AutostartEntryPath() { return platform::StartAtLoginEntryPath(kEntryName); }

void SetStartWithWindows(bool on) {
  platform::Status s = platform::SetStartAtLogin(kEntryName, on, ExecutablePath());
  if (!s.ok()) throw StatusError(s);
}

}  // namespace sz
