// The program's window on Windows: the presenter's view over the system's
// window (platform/window.h), with the same fields, log and buttons as the
// Qt window. The rules (start-up, runs, timer, configuration, logs) are the
// presenter's; the window shows and forwards.
//
// Everything here runs on the UI thread.
#pragma once

#include <memory>
#include <string>

namespace sz::win {

class MainWindow {
 public:
  MainWindow();
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Creates the window and its controls, then runs the presenter's start-up
  // sequence and shows the window as the start-up left it: minimised on the
  // taskbar with the tray icon, or normally after a failed step. False when
  // the window itself could not be created.
  bool Create();
  // The message loop, until "Sair".
  int Run();

  // A message box of its own, before any window exists: the plain box, with
  // no icon and one OK button, brought to the front.
  static void ShowAlone(const std::string& caption, const std::string& text);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sz::win
