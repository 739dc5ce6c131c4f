// The program's window on Windows, on the system's own controls (Win32: tabs,
// edit fields, buttons, the tray icon, the shell's folder dialog), drawn from
// the form's description (core/main_form.h). It is the presenter's view: it
// shows what the presenter says and hands it what the user does; the rules
// (start-up, runs, timer, configuration, logs) are the presenter's.
//
// Everything here runs on the UI thread, except Post, whose tasks reach the
// window through its message queue.
#pragma once

#include <windows.h>
// After windows.h:
#include <commctrl.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/main_form.h"
#include "core/main_view.h"

namespace sz {
class MainPresenter;
}

namespace sz::win {

class MainWindow final : public MainView {
 public:
  MainWindow();
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Creates the window and its controls, then runs the presenter's start-up
  // sequence and shows the window as the start-up left it: minimised on the
  // taskbar with the tray icon (stepping through its two images once a
  // second from then on), or normally after a failed step or a first start
  // with nothing configured. False when the window itself could not be
  // created.
  bool Create();
  // The message loop, until "Sair".
  int Run();

  // A message box of its own, before any window exists: the plain box, with
  // no icon and one OK button, brought to the front.
  static void ShowAlone(const std::string& caption, const std::string& text);

  // MainView.
  void AppendLine(const std::string& line) override;
  void ClearLines() override;
  void ShowMessage(const std::string& text) override;
  void ShowStartUpError(const std::string& text) override;
  void SetRunning(bool running) override;
  void HideToTray() override;
  void ShowConfig(const ConfigValues& values) override;
  ConfigValues ReadConfig() const override;
  bool OpenFolder(const std::string& folder) override;
  // The tray icon's tooltip.
  void ShowStatus(const std::string& text) override;
  // The shell's folder dialog, opened at `start`.
  std::optional<std::string> PickFolder(const std::string& start) override;
  // A balloon from the tray icon (which is shown for it if the window was
  // out of the tray, until the window is next restored); a click on the
  // balloon restores the window.
  void ShowNotification(const std::string& title, const std::string& text) override;
  void ArmTimer(std::chrono::milliseconds interval) override;
  void DisarmTimer() override;
  // Dropped unrun once the window is going away.
  void Post(std::function<void()> task) override;

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);
  void OnTimer(WPARAM id);
  void OnTrayMessage(LPARAM what);
  LRESULT OnStaticColour(HDC dc, HWND control);
  void OnDpiChanged(UINT dpi, const RECT& suggested);
  void OnCommand(int id);
  void OnFormCommand(form::Command command);
  void RunPostedTasks();
  // No message reaches the presenter after this, and posted tasks are dropped.
  void Shutdown();

  // Window and controls (controls.cc).
  bool RegisterWindowClass();
  void CentreOnWorkArea(DWORD style);
  // A control with its place in 96-DPI client coordinates.
  struct Control {
    HWND hwnd;
    form::Rect design;
    bool bold;
  };
  HWND AddControl(const wchar_t* cls, const std::wstring& text, DWORD style, const form::Rect& place, int id,
                  bool bold = false, DWORD ex_style = 0);
  void BuildControls();
  HWND BuildPaths();
  void BuildRows(const form::Rect& page);
  HWND BuildCommandButtons();
  void Layout();
  int Scale(int v) const { return MulDiv(v, static_cast<int>(dpi_), 96); }
  void ShowTab(int tab);

  // The tray (tray.cc).
  void LoadTrayImages();
  bool AddTrayIcon();
  void RemoveTrayIcon();
  void SetTrayImage(int image);
  void StartTrayAnimation();
  void RestoreFromTray();

  MainPresenter* events_ = nullptr;  // the presenter until Shutdown
  HINSTANCE instance_ = nullptr;
  HWND hwnd_ = nullptr;
  HWND tabs_ = nullptr;
  HWND log_ = nullptr;
  HWND url_ = nullptr;
  HWND start_with_windows_ = nullptr;
  HWND indicator_ = nullptr;
  int indicator_step_ = -1;  // the head sector while a run goes on; -1 idle
  std::vector<HWND> folder_fields_;           // in form::kRows' order
  std::vector<std::vector<HWND>> tab_rows_;  // each tab's row controls
  std::vector<Control> controls_;
  UINT dpi_ = 96;
  HFONT font_ = nullptr;
  HFONT bold_font_ = nullptr;
  HICON tray_images_[2] = {};
  std::vector<HICON> owned_icons_;
  HIMAGELIST button_images_[form::kButtons.size()] = {};
  HMENU tray_menu_ = nullptr;
  bool tray_shown_ = false;
  int tray_image_ = 1;  // green first
  bool tray_animated_ = false;  // from the first minimise on
  std::wstring tray_tip_;

  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  bool closing_ = false;  // guarded by posted_mutex_: no task is queued any more

  // Destroyed first (see ~MainWindow): it stops and waits for a run in
  // progress while the controls still exist.
  std::unique_ptr<MainPresenter> presenter_;
};

}  // namespace sz::win
