// The window's life and messages: creation, the message loop, what each
// message means to the presenter, and the tasks posted from other threads.
#include "win/main_window.h"

#include <commctrl.h>
#include <shellapi.h>

#include <utility>

#include "core/main_presenter.h"
#include "win/resource.h"
#include "win/text.h"
#include "win/window_parts.h"

namespace sz::win {

MainWindow::MainWindow() : presenter_(std::make_unique<MainPresenter>(*this)) {
  events_ = presenter_.get();
  tray_tip_ = Widen(form::kTitle);
}

MainWindow::~MainWindow() {
  // Nothing reaches the presenter any more; a run in progress is stopped
  // and waited for before any control goes.
  Shutdown();
  presenter_.reset();
  RemoveTrayIcon();
  if (hwnd_) DestroyWindow(hwnd_);
  for (HIMAGELIST list : button_images_)
    if (list) ImageList_Destroy(list);
  for (HICON icon : owned_icons_) DestroyIcon(icon);
  if (tray_menu_) DestroyMenu(tray_menu_);
  if (font_) DeleteObject(font_);
  if (bold_font_) DeleteObject(bold_font_);
}

void MainWindow::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    closing_ = true;
    posted_.clear();
  }
  events_ = nullptr;
}

bool MainWindow::Create() {
  instance_ = GetModuleHandleW(nullptr);  // the module that holds the resources
  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
  if (!RegisterWindowClass()) return false;

  // Minimise box, system menu and a sizing border (the controls keep their
  // places); no maximise box.
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME;
  hwnd_ = CreateWindowExW(0, kWindowClass, Widen(form::kTitle).c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                          form::kClientWidth, form::kClientHeight, nullptr, nullptr, instance_, this);
  if (!hwnd_) return false;
  dpi_ = WindowDpi(hwnd_);
  CentreOnWorkArea(style);
  BuildControls();
  LoadTrayImages();

  // A first start with nothing configured shows the window with what to do.
  const bool started = events_ && events_->StartUp() && !events_->FirstStart();
  if (started) {
    // Minimised on the taskbar, with the tray icon, not activated: the
    // program's first minimise, which starts the tray icon's steps.
    if (!tray_shown_) AddTrayIcon();
    StartTrayAnimation();
    ShowWindow(hwnd_, SW_SHOWMINNOACTIVE);
  } else {
    // A failed step: the window shows itself with the error on screen.
    RemoveTrayIcon();
    ShowWindow(hwnd_, SW_SHOWNORMAL);
  }
  return true;
}

int MainWindow::Run() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(hwnd_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

void MainWindow::ShowAlone(const std::string& caption, const std::string& text) {
  MessageBoxW(nullptr, Widen(text).c_str(), Widen(caption).c_str(), MB_OK | MB_SETFOREGROUND);
}

LRESULT CALLBACK MainWindow::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->Handle(msg, wp, lp);
}

LRESULT MainWindow::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kPostedTask:
      RunPostedTasks();
      return 0;
    case WM_TIMER:
      OnTimer(wp);
      return 0;
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      if (item->hwndItem != indicator_) break;
      PaintIndicator(item->hDC, item->rcItem, indicator_step_);
      return TRUE;
    }
    case WM_COMMAND:
      OnCommand(LOWORD(wp));
      return 0;
    case WM_CTLCOLORSTATIC:
      if (LRESULT brush = OnStaticColour(reinterpret_cast<HDC>(wp), reinterpret_cast<HWND>(lp))) return brush;
      break;
    case WM_NOTIFY: {
      const auto* hdr = reinterpret_cast<const NMHDR*>(lp);
      if (hdr->hwndFrom == tabs_ && hdr->code == TCN_SELCHANGE) {
        ShowTab(static_cast<int>(SendMessageW(tabs_, TCM_GETCURSEL, 0, 0)));
      }
      return 0;
    }
    case WM_SYSCOMMAND:
      // Minimising hides the window in the notification area.
      if ((wp & 0xFFF0) != SC_MINIMIZE) break;
      HideToTray();
      StartTrayAnimation();
      return 0;
    case WM_CLOSE:
      // Closing only hides the window; "Sair" ends the program.
      HideToTray();
      return 0;
    case kTrayMessage:
      OnTrayMessage(lp);
      return 0;
    case WM_DPICHANGED:
      OnDpiChanged(HIWORD(wp), *reinterpret_cast<const RECT*>(lp));
      return 0;
    case WM_DESTROY: {
      std::lock_guard<std::mutex> lock(posted_mutex_);
      closing_ = true;
      posted_.clear();
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

void MainWindow::OnTimer(WPARAM id) {
  if (id == kRunTimer && events_) events_->TimerTick();
  if (id == kTrayTimer) SetTrayImage(1 - tray_image_);
  if (id == kIndicatorTimer && indicator_step_ >= 0) {
    indicator_step_ = (indicator_step_ + 1) % kIndicatorSectors;
    InvalidateRect(indicator_, nullptr, FALSE);
  }
}

void MainWindow::OnTrayMessage(LPARAM what) {
  if (what == WM_LBUTTONUP || what == NIN_BALLOONUSERCLICK) {
    RestoreFromTray();
  } else if (what == WM_RBUTTONUP || what == WM_CONTEXTMENU) {
    POINT at;
    GetCursorPos(&at);
    SetForegroundWindow(hwnd_);
    TrackPopupMenu(tray_menu_, TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd_, nullptr);
    PostMessageW(hwnd_, WM_NULL, 0, 0);
  }
}

// The row captions sit on the tab's page, which has the window colour; 0
// leaves every other control to the system.
LRESULT MainWindow::OnStaticColour(HDC dc, HWND control) {
  if (GetDlgCtrlID(control) != -1 || GetParent(control) != hwnd_) return 0;
  for (const auto& rows : tab_rows_) {
    for (HWND c : rows) {
      if (c != control) continue;
      SetBkMode(dc, TRANSPARENT);
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    }
  }
  return 0;
}

void MainWindow::OnDpiChanged(UINT dpi, const RECT& suggested) {
  dpi_ = dpi;
  SetWindowPos(hwnd_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
               suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  Layout();
}

void MainWindow::OnCommand(int id) {
  if (!events_) return;
  if (id >= SZ_ID_PICK && id < SZ_ID_PICK + static_cast<int>(form::kRows.size())) {
    events_->PickFolder(std::string(form::kRows[static_cast<size_t>(id - SZ_ID_PICK)].key));
    return;
  }
  if (id == SZ_ID_QUIT) {
    events_->Close();
    PostQuitMessage(0);
    return;
  }
  for (size_t b = 0; b < form::kButtons.size(); ++b) {
    if (id == kButtonIds[b]) OnFormCommand(form::kButtons[b].command);
  }
}

void MainWindow::OnFormCommand(form::Command command) {
  switch (command) {
    case form::Command::kExecute:
      events_->Execute();
      break;
    case form::Command::kDeleteLogs:
      events_->DeleteLogs();
      break;
    case form::Command::kOpenLog:
      events_->OpenLogFolder();
      break;
    case form::Command::kSaveConfig:
      events_->SaveConfig();
      break;
  }
}

void MainWindow::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    if (closing_ || !hwnd_) return;  // dropped unrun
    posted_.push_back(std::move(task));
  }
  PostMessageW(hwnd_, kPostedTask, 0, 0);
}

void MainWindow::RunPostedTasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(posted_mutex_);
      if (posted_.empty()) return;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
  }
}

}  // namespace sz::win
