// The program's window on Windows, on the plain Win32 API: the same fields,
// log and buttons as the Qt window, and the presenter's view. The rules
// (start-up, runs, timer, configuration, logs) are the presenter's; the
// window shows and forwards.
//
// Everything here runs on the UI thread except Post, whose tasks reach the
// window through PostMessage.
#pragma once

#include <windows.h>
#include <commctrl.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/main_view.h"

namespace sz {
class MainPresenter;
}

namespace sz::win {

class MainWindow : public MainView {
 public:
  MainWindow();
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Creates the window and its controls, then runs the presenter's start-up
  // sequence and shows the window as the start-up left it: minimised on the
  // taskbar with the tray icon, or normally after a failed step. False when
  // the window itself could not be created.
  bool Create(HINSTANCE instance);
  // The message loop, until "Sair".
  int Run();

  HWND Handle() const { return hwnd_; }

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
  void ShowStatus(const std::string& text) override;
  std::optional<std::string> PickFolder() override;
  void ArmTimer(std::chrono::milliseconds interval) override;
  void DisarmTimer() override;
  void Post(std::function<void()> task) override;

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);

  // A control with its place in 96-DPI client coordinates.
  struct Control {
    HWND hwnd;
    RECT design;
    bool bold;
  };
  HWND AddControl(const wchar_t* cls, const std::wstring& text, DWORD style, int x, int y, int w, int h, int id,
                  bool bold = false, DWORD ex_style = 0);
  void BuildControls();
  void Layout();
  int Scale(int v) const { return MulDiv(v, static_cast<int>(dpi_), 96); }
  void ShowTab(int tab);
  void OnCommand(int id);
  void RunPostedTasks();

  bool AddTrayIcon();
  void RemoveTrayIcon();
  void SetTrayImage(int image);
  void RestoreFromTray();

  HINSTANCE instance_ = nullptr;
  HWND hwnd_ = nullptr;
  HWND tabs_ = nullptr;
  HWND log_ = nullptr;
  HWND url_ = nullptr;
  HWND start_with_windows_ = nullptr;
  std::vector<HWND> folder_fields_;           // in the rows' order
  std::vector<std::vector<HWND>> tab_rows_;  // each tab's row controls
  std::vector<Control> controls_;
  UINT dpi_ = 96;
  HFONT font_ = nullptr;
  HFONT bold_font_ = nullptr;
  HICON tray_images_[2] = {};
  std::vector<HICON> owned_icons_;
  HIMAGELIST button_images_[4] = {};
  HMENU tray_menu_ = nullptr;
  bool tray_shown_ = false;
  int tray_image_ = 1;  // green when idle
  std::wstring tray_tip_ = L"Sync - Zelcora";

  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
  bool closing_ = false;  // guarded by posted_mutex_: no task is queued any more

  // Destroyed first: it stops and waits for a run in progress.
  std::unique_ptr<MainPresenter> presenter_;
};

}  // namespace sz::win
