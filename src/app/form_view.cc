/*
 * Maps each presenter call onto the main window held by reference. Lines go to its text area,
 * folder paths to the per-key folder fields, the schedule to its timer, and status and balloons to
 * its tray icon. Desktop actions go through the replaceable seams, and strings cross between
 * std::string and QString as UTF-8.
 */
#include "app/form_view.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/activity_indicator.h"
#include "app/app_seams.h"
#include "app/folder_picker.h"
#include "app/uPrincipal.h"
#include "sync/folders.h"

namespace sz::app {

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

void FormView::AppendLine(const std::string& line) { form_.AppendLine(Q(line)); }

// Clears the text area directly, without going through the window's AppendLine.
void FormView::ClearLines() { form_.Memo1->clear(); }

void FormView::ShowMessage(const std::string& text) { app::ShowMessage(Q(text)); }

void FormView::ShowStartUpError(const std::string& text) {
  // The window will be shown normally, so it needs no tray icon.
  form_.TrayIcon1->hide();
  app::ShowMessage(Q(text));
}

void FormView::SetRunning(bool running) { form_.ActivityIndicator1->setAnimate(running); }

void FormView::HideToTray() { form_.HideToTrayIcon(); }

void FormView::ShowConfig(const ConfigValues& values) {
  for (const auto& [key, folder] : values.folders) {
    // Keys without a matching field are skipped, so extra entries in `values` change nothing.
    if (QLineEdit* field = form_.FolderField(key)) field->setText(Q(folder));
  }
  form_.Edit1->setText(Q(values.url));
  form_.chkIniciarWindows->setChecked(values.startWithWindows);
}

ConfigValues FormView::ReadConfig() const {
  ConfigValues values;
  // Gives one pair per entry of kWatchedFolders in its order, whatever ShowConfig received. It
  // relies on the window having a field for each watched key.
  for (const WatchedFolder& folder : kWatchedFolders) {
    values.folders.emplace_back(std::string(folder.key), form_.FolderField(folder.key)->text().toStdString());
  }
  values.url = form_.Edit1->text().toStdString();
  values.startWithWindows = form_.chkIniciarWindows->isChecked();
  return values;
}

bool FormView::OpenFolder(const std::string& folder) { return GetSeams().OpenFolder(Q(folder)); }

void FormView::ShowStatus(const std::string& text) { form_.TrayIcon1->setToolTip(Q(text)); }

void FormView::ShowNotification(const std::string& title, const std::string& text) {
  form_.ShowNotification(Q(title), Q(text));
}

std::optional<std::string> FormView::PickFolder(const std::string& start) {
  const QString chosen = SelectFolder(&form_, Q(start));
  // An empty answer, from a cancel or no selection, becomes no value, so the caller never receives
  // an empty folder.
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.toStdString();
}

void FormView::ArmTimer(std::chrono::milliseconds interval) {
  // start() on a running QTimer restarts it, so re-arming begins a fresh full interval. The count
  // is narrowed to int milliseconds.
  form_.Timer1->setInterval(int(interval.count()));
  form_.Timer1->start();
}

void FormView::DisarmTimer() { form_.Timer1->stop(); }

void FormView::Post(std::function<void()> task) {
  QMetaObject::invokeMethod(&form_, std::move(task), Qt::QueuedConnection);
}

}  // namespace sz::app
