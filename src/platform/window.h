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
  // Called once the controls exist; false when start-up failed, and the
  // window then shows itself instead of waiting in the tray.
  virtual bool StartUp() = 0;
  virtual void Execute() = 0;
  virtual void DeleteLogs() = 0;
  virtual void OpenLogFolder() = 0;
  virtual void SaveConfig() = 0;
  virtual void PickFolder(const std::string& key) = 0;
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
  Window();
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Makes the window and its controls, one folder row per entry of `rows`,
  // then calls events.StartUp() and shows the window as it left it:
  // minimised with the tray icon, or normally after a failed start-up.
  // False when the window itself could not be made. `events` outlives the
  // window's messages (see Shutdown).
  bool Create(WindowEvents& events, std::vector<WindowRow> rows);
  // The message loop, until "Sair".
  int Run();
  // No event reaches the owner after this, and posted tasks are dropped.
  void Shutdown();

  void AppendLine(const std::string& line);
  void ClearLines();
  void ShowMessage(const std::string& text);
  void ShowStartUpError(const std::string& text);
  void SetRunning(bool running);
  void HideToTray();
  void ShowFields(const WindowFields& fields);
  WindowFields ReadFields() const;
  void ShowStatus(const std::string& text);
  std::optional<std::string> PickFolder();
  void ArmTimer(std::chrono::milliseconds interval);
  void DisarmTimer();
  // From any thread: `task` runs on the UI thread (dropped after Shutdown).
  void Post(std::function<void()> task);

  // A message box of its own, before any window exists: the plain box, with
  // no icon and one OK button, brought to the front.
  static void ShowAlone(const std::string& caption, const std::string& text);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sz::platform
