// The user's desktop: the home folder, the start-at-login entry, the file
// manager, and what the shell's services need on a window's thread.
//
// Paths are UTF-8 strings with "/" separators (on Windows "\\" is taken
// too, and paths the system gives back use "/"). Nothing here throws for an
// operating-system failure: functions return a Status (status.h). Every
// function is safe to call from any thread unless it says otherwise.
#pragma once

#include <string>
#include <string_view>

#include "platform/status.h"

namespace sz::platform {

// What the desktop's shell services (the folder picker, shortcuts) need on
// the thread that runs a window, from construction to destruction: on
// Windows COM in a single-threaded apartment. Nothing elsewhere.
class WindowThreadServices {
 public:
  WindowThreadServices();
  ~WindowThreadServices();
  WindowThreadServices(const WindowThreadServices&) = delete;
  WindowThreadServices& operator=(const WindowThreadServices&) = delete;

 private:
  bool started_ = false;
};

// The user's home folder ("/" when unknown).
std::string HomeFolder();

// The start-at-login entry for the program at `exe`: its path, and creating
// (when `on`; an existing entry is the user's and left untouched) or
// removing it. On Linux an XDG autostart Desktop Entry. On Windows a
// console program "name.com" with its window twin "name.exe" beside it
// gives the twin: a login opens no console. Windows' Run value holds the
// program's path in quotes (it may have spaces), and is written anew each
// time `on` is asked. A machine-wide Run value of the same name
// (HKEY_LOCAL_MACHINE, which an earlier program wrote) that starts this
// program counts as the entry: `on` then adds none for the user; `off`
// deletes it too when the user may (an administrator), silently otherwise.
std::string StartAtLoginEntryPath(std::string_view entry_name);
Status SetStartAtLogin(std::string_view entry_name, bool on, const std::string& exe);

// Asks the desktop to show the folder in its file manager; does not wait for
// it. False when the request could not be made.
bool OpenInFileManager(const std::string& folder);

}  // namespace sz::platform
