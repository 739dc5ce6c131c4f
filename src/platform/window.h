// The Windows program's window on the system's own controls (Win32: tabs,
// edit fields, buttons, the tray icon, the shell's folder dialog). It knows
// no rules: what a button or the timer means is the owner's (WindowEvents);
// the owner tells it what to show. Built on Windows only; on Linux the Qt
// window plays this part.
//
// Everything here runs on the UI thread, except Post.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sz::platform {

// What the user asks of the window, and the timer's tick.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  // Called once the controls exist; false when the window is to show itself
  // instead of waiting in the tray (a start-up step failed, or nothing is
  // configured yet).
  virtual bool StartUp() = 0;
  virtual void Execute() = 0;
  virtual void DeleteLogs() = 0;
  virtual void OpenLogFolder() = 0;
  virtual void SaveConfig() = 0;
  virtual void PickFolderInto(const std::string& key) = 0;
  virtual void TimerTick() = 0;
  // "Sair" in the tray's menu; the message loop ends after it.
  virtual void Close() = 0;
};

// One folder row of the "Caminhos" tabs: its tab (0-3), caption and key.
struct WindowRow {
  int tab;
  std::string caption;
  std::string key;
};

// The fields of the form: each row's folder by key, the URL, start at login.
struct WindowFields {
  std::vector<std::pair<std::string, std::string>> folders;  // in the rows' order
  std::string url;
  bool start_at_login = false;
};

class Window {
 public:
  // The system's window; one per program.
  static std::unique_ptr<Window> Make();
  virtual ~Window() = default;

  // Makes the window and its controls, one folder row per entry of `rows`,
  // then calls events.StartUp() and shows the window as it left it:
  // minimised with the tray icon (stepping through its two images once a
  // second from then on), or normally when StartUp said so.
  // False when the window itself could not be made. `events` outlives the
  // window's messages (see Shutdown).
  virtual bool Create(WindowEvents& events, std::vector<WindowRow> rows) = 0;
  // The message loop, until "Sair".
  virtual int Run() = 0;
  // No event reaches the owner after this, and posted tasks are dropped.
  virtual void Shutdown() = 0;

  virtual void AppendLine(const std::string& line) = 0;
  virtual void ClearLines() = 0;
  virtual void ShowMessage(const std::string& text) = 0;
  virtual void ShowStartUpError(const std::string& text) = 0;
  virtual void SetRunning(bool running) = 0;
  virtual void HideToTray() = 0;
  virtual void ShowFields(const WindowFields& fields) = 0;
  virtual WindowFields ReadFields() const = 0;
  virtual void ShowStatus(const std::string& text) = 0;
  // The shell's folder dialog, opened at `start`.
  virtual std::optional<std::string> PickFolder(const std::string& start) = 0;
  // A balloon from the tray icon (which is shown for it if the window was
  // out of the tray, until the window is next restored); a click on the
  // balloon restores the window.
  virtual void ShowNotification(const std::string& title, const std::string& text) = 0;
  virtual void ArmTimer(std::chrono::milliseconds interval) = 0;
  virtual void DisarmTimer() = 0;
  // From any thread: `task` runs on the UI thread (dropped after Shutdown).
  virtual void Post(std::function<void()> task) = 0;

  // A message box of its own, before any window exists: the plain box, with
  // no icon and one OK button, brought to the front.
  static void ShowAlone(const std::string& caption, const std::string& text);
};

}  // namespace sz::platform
