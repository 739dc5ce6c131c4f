// The presenter's view: each call becomes a change of the window's controls,
// the tray icon or a dialog.
#include <windows.h>
// After windows.h:
#include <shellapi.h>
#include <shobjidl.h>

#include <iterator>

#include "platform/desktop.h"
#include "win/main_window.h"
#include "win/text.h"
#include "win/window_parts.h"

namespace sz::win {

// Turns the presenter's calls into Win32 work: log lines go into the edit control, the indicator's
// timer starts and stops, the folder fields, URL and check box are written and read through
// form::kRows, and the shell's folder dialog returns a path. In AppendLine, trailing line breaks
// are stripped and "\r\n" goes before the text only when the log already holds something, so the
// log never ends with an empty line.
void MainWindow::AppendLine(const std::string& line) {
  std::wstring text = WithCrLf(line);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  const LRESULT end = GetWindowTextLengthW(log_);
  if (end > 0) text.insert(0, L"\r\n");
  // Selecting the empty range at the end makes EM_REPLACESEL insert there, whatever the user had
  // selected.
  SendMessageW(log_, EM_SETSEL, static_cast<WPARAM>(end), end);
  SendMessageW(log_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  // The newest line stays in view.
  SendMessageW(log_, EM_SCROLLCARET, 0, 0);
}

void MainWindow::ClearLines() { SetWindowTextW(log_, L""); }

void MainWindow::ShowMessage(const std::string& text) {
  MessageBoxW(hwnd_, Widen(text).c_str(), Widen(form::kTitle).c_str(), MB_OK);
}

void MainWindow::ShowStartUpError(const std::string& text) {
  // The window will be shown normally, so it needs no tray icon.
  RemoveTrayIcon();
  ShowMessage(text);
}

void MainWindow::SetRunning(bool running) {
  // The indicator turns while a run goes on, and is empty between runs.
  if (running == (indicator_step_ >= 0)) return;
  indicator_step_ = running ? 0 : -1;
  if (running) {
    // At 80 ms a step, OnTimer's twelve sectors make a turn in about 0.96 s.
    SetTimer(hwnd_, kIndicatorTimer, 80, nullptr);
  } else {
    KillTimer(hwnd_, kIndicatorTimer);
  }
  // Repainted both ways, so an idle indicator shows only its background.
  InvalidateRect(indicator_, nullptr, FALSE);
}

void MainWindow::ShowConfig(const ConfigValues& values) {
  for (const auto& [key, folder] : values.folders) {
    for (size_t i = 0; i < form::kRows.size(); ++i) {
      // A key that matches no row is ignored, and a row given no value keeps its text.
      if (form::kRows[i].key == key) SetWindowTextW(folder_fields_[i], Widen(folder).c_str());
    }
  }
  SetWindowTextW(url_, Widen(values.url).c_str());
  SendMessageW(start_with_windows_, BM_SETCHECK, values.startWithWindows ? BST_CHECKED : BST_UNCHECKED, 0);
}

// The folders in the order they are written.
ConfigValues MainWindow::ReadConfig() const {
  ConfigValues values;
  for (const WatchedFolder& folder : kWatchedFolders) {
    for (size_t i = 0; i < form::kRows.size(); ++i) {
      if (form::kRows[i].key != folder.key) continue;
      // Only folders that are both in kWatchedFolders and in form::kRows are read.
      values.folders.emplace_back(std::string(folder.key), Narrow(WindowText(folder_fields_[i])));
    }
  }
  values.url = Narrow(WindowText(url_));
  values.startWithWindows = SendMessageW(start_with_windows_, BM_GETCHECK, 0, 0) == BST_CHECKED;
  return values;
}

bool MainWindow::OpenFolder(const std::string& folder) { return platform::OpenInFileManager(folder); }

std::optional<std::string> MainWindow::PickFolder(const std::string& start_folder) {
  IFileOpenDialog* dialog = nullptr;
  // Gives no folder when the dialog cannot be created.
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) {
    return std::nullopt;
  }
  std::optional<std::string> chosen;
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dialog->SetTitle(Widen(form::kPickFolderTitle).c_str());
  dialog->SetOkButtonLabel(Widen(form::kPickFolderAccept).c_str());
  IShellItem* start = nullptr;
  const std::wstring here = Widen(start_folder);
  // An empty start folder, or one the shell cannot parse, leaves the dialog at its own default
  // folder.
  if (!here.empty() && SUCCEEDED(SHCreateItemFromParsingName(here.c_str(), nullptr, IID_PPV_ARGS(&start)))) {
    dialog->SetFolder(start);
    start->Release();
  }
  // A cancel makes Show fail, and a choice with no file-system path fails GetDisplayName: both
  // give nullopt.
  if (SUCCEEDED(dialog->Show(hwnd_))) {
    IShellItem* item = nullptr;
    if (SUCCEEDED(dialog->GetResult(&item))) {
      PWSTR path = nullptr;
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
        chosen = Narrow(path);
        CoTaskMemFree(path);
      }
      item->Release();
    }
  }
  dialog->Release();
  return chosen;
}

void MainWindow::ArmTimer(std::chrono::milliseconds interval) {
  // SetTimer with the same kRunTimer id replaces the earlier interval, and its WM_TIMER reaches
  // the presenter's TimerTick.
  SetTimer(hwnd_, kRunTimer, static_cast<UINT>(interval.count()), nullptr);
}

void MainWindow::DisarmTimer() { KillTimer(hwnd_, kRunTimer); }

}  // namespace sz::win
