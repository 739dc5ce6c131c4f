// The places where the window meets the desktop: message boxes, the folder
// dialog, opening a folder in the file manager and the notification area.
// Each is a replaceable function so tests can answer without a person or a
// desktop; the program keeps the defaults.
#pragma once

#include <functional>

#include <QString>

class QFileDialog;

namespace sz::app {

struct Seams {
  // Shows a message and returns when the user has read it. Default: a modal
  // QMessageBox titled "Sync - Zelcora" with one OK button.
  std::function<void(const QString& text)> ShowMessage;
  // Runs the prepared folder dialog; returns the chosen folder's full path or
  // an empty text when cancelled. Default: exec() and the first selection.
  std::function<QString(QFileDialog& dialog)> RunFolderDialog;
  // Opens a local folder in the desktop's file manager; false when the
  // desktop could not do it. Default: platform::OpenInFileManager.
  std::function<bool(const QString& folder)> OpenFolder;
  // Whether the desktop has a notification area. Default:
  // QSystemTrayIcon::isSystemTrayAvailable().
  std::function<bool()> TrayAvailable;
};

// The program's own answers (the defaults above).
Seams DefaultSeams();

// The process-wide seams, filled with the defaults on first use. UI thread.
Seams& GetSeams();
// Puts every default back (tests call it between cases).
void ResetSeams();

// Shorthand for GetSeams().ShowMessage(text).
void ShowMessage(const QString& text);

}  // namespace sz::app
