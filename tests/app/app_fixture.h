// Shared pieces of the window tests: the desktop seams answered by the test
// (messages recorded, folder dialog scripted, a notification area on demand)
// and small helpers around a running TForm1.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include <QFileDialog>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTest>

#include "app/app_seams.h"
#include "app/uPrincipal.h"

namespace sz::test {

class DesktopSeams {
 public:
  explicit DesktopSeams(bool tray = true) : tray_(tray) {
    auto& s = app::GetSeams();
    s.ShowMessage = [this](const QString& text) { messages.append(text); };
    s.TrayAvailable = [this] { return tray_; };
    s.OpenFolder = [this](const QString& folder) {
      opened.append(folder);
      return true;
    };
    s.RunFolderDialog = [this](QFileDialog& dialog) {
      if (on_dialog) on_dialog(dialog);
      if (answers.empty()) return QString();
      QString answer = answers.front();
      answers.pop_front();
      return answer;
    };
  }
  ~DesktopSeams() { app::ResetSeams(); }
  DesktopSeams(const DesktopSeams&) = delete;
  DesktopSeams& operator=(const DesktopSeams&) = delete;

  QStringList messages;
  QStringList opened;
  // Folder dialog answers, in order; an empty text is a cancel.
  std::deque<QString> answers;
  std::function<void(QFileDialog&)> on_dialog;

 private:
  bool tray_;
};

// Waits (serving the event loop) until no run is in progress.
inline bool WaitIdle(app::TForm1& form, int timeout_ms = 60000) {
  return QTest::qWaitFor([&] { return !form.SyncRunning(); }, timeout_ms);
}

// The on-screen log, one entry per line.
inline QStringList MemoLines(const app::TForm1& form) {
  return form.Memo1->toPlainText().split(QChar('\n'));
}

}  // namespace sz::test
