// The tray icon: its two images stepping once a second, its tooltip, its menu
// ("Sair"), its balloons, and the window hiding in it and coming back.
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <iterator>

#include "win/main_window.h"
#include "win/text.h"
#include "win/window_parts.h"

namespace sz::win {

void MainWindow::LoadTrayImages() {
  const int w = GetSystemMetrics(SM_CXSMICON);
  const int h = GetSystemMetrics(SM_CYSMICON);
  tray_images_[0] = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(SZ_IDI_TRAY_RED), IMAGE_ICON, w, h, 0));
  tray_images_[1] = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(SZ_IDI_TRAY_GREEN), IMAGE_ICON, w, h, 0));
  owned_icons_.push_back(tray_images_[0]);
  owned_icons_.push_back(tray_images_[1]);
  tray_menu_ = CreatePopupMenu();
  AppendMenuW(tray_menu_, MF_STRING, SZ_ID_QUIT, Widen(form::kQuitCaption).c_str());
}

void MainWindow::StartTrayAnimation() {
  // Once started, nothing stops it; it steps only what is shown.
  if (tray_animated_) return;
  tray_animated_ = SetTimer(hwnd_, kTrayTimer, 1000, nullptr) != 0;
}

void MainWindow::ShowNotification(const std::string& title, const std::string& text) {
  if (!tray_shown_ && !AddTrayIcon()) return;  // no notification area
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd_;
  data.uID = 1;
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_WARNING;
  lstrcpynW(data.szInfoTitle, Widen(title).c_str(), static_cast<int>(std::size(data.szInfoTitle)));
  std::wstring body = Widen(text);
  // The balloon holds 255 characters: a longer text ends with "…".
  if (body.size() >= std::size(data.szInfo)) body = body.substr(0, std::size(data.szInfo) - 2) + L"\u2026";
  lstrcpynW(data.szInfo, body.c_str(), static_cast<int>(std::size(data.szInfo)));
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void MainWindow::HideToTray() {
  if (!tray_shown_ && !AddTrayIcon()) {
    // No notification area: a hidden window could not be reached again, so
    // it stays minimised on the taskbar.
    ShowWindow(hwnd_, SW_SHOWMINNOACTIVE);
    return;
  }
  ShowWindow(hwnd_, SW_HIDE);
}

void MainWindow::RestoreFromTray() {
  RemoveTrayIcon();
  ShowWindow(hwnd_, SW_RESTORE);
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
}

void MainWindow::ShowStatus(const std::string& text) {
  tray_tip_ = Widen(text);
  if (tray_shown_) SetTrayImage(tray_image_);
}

bool MainWindow::AddTrayIcon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd_;
  data.uID = 1;
  data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = tray_images_[tray_image_];
  lstrcpynW(data.szTip, tray_tip_.c_str(), static_cast<int>(std::size(data.szTip)));
  tray_shown_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  return tray_shown_;
}

void MainWindow::RemoveTrayIcon() {
  if (!tray_shown_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd_;
  data.uID = 1;
  Shell_NotifyIconW(NIM_DELETE, &data);
  tray_shown_ = false;
}

void MainWindow::SetTrayImage(int image) {
  tray_image_ = image;
  if (!tray_shown_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd_;
  data.uID = 1;
  data.uFlags = NIF_ICON | NIF_TIP;
  data.hIcon = tray_images_[tray_image_];
  lstrcpynW(data.szTip, tray_tip_.c_str(), static_cast<int>(std::size(data.szTip)));
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

}  // namespace sz::win
