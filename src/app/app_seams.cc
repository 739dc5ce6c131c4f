/*
 * Builds the program's default desktop functions and keeps one process-wide set, created on the
 * first GetSeams call. Tests replace its members, and ResetSeams overwrites all four with fresh
 * defaults.
 */
#include "app/app_seams.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include "platform/desktop.h"

namespace sz::app {

Seams DefaultSeams() {
  Seams s;
  s.ShowMessage = [](const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Sync - Zelcora"), text, QMessageBox::Ok);
    box.exec();
  };
  s.RunFolderDialog = [](QFileDialog& dialog) {
    // A cancelled dialog and an accepted one with no selection both give empty text.
    if (dialog.exec() != QDialog::Accepted) return QString();
    const QStringList chosen = dialog.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.first();
  };
  s.OpenFolder = [](const QString& folder) {
    return platform::OpenInFileManager(folder.toStdString());
  };
  s.TrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  return s;
}

Seams& GetSeams() {
  static Seams seams = DefaultSeams();
  return seams;
}

void ResetSeams() { GetSeams() = DefaultSeams(); }

void ShowMessage(const QString& text) { GetSeams().ShowMessage(text); }

}  // namespace sz::app
