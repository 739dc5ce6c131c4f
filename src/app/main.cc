// synczelcora: the window (default), or one of the command-line modes.
#include <clocale>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "cli/command_line.h"
#include "cli/console_mode.h"
#include "app/folder_picker.h"
#include "app/single_instance.h"
#include "app/sky_style.h"
#include "app/uPrincipal.h"
#include "platform/program.h"

namespace {

using namespace sz::app;

// The window's event loop. When it ends ("Sair"), the window goes first: it
// stops a run in progress and waits for its thread.
int RunWindow(int& argc, char** argv, const std::string& screenshot) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("SyncZelcora");
  QApplication::setApplicationVersion(SZ_VERSION);
  // Closing the window only hides it; "Sair" ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  ApplySkyStyle(app);
  InstallQtTranslations(app);
  auto form = std::make_unique<TForm1>();
  form->ShowAtStartUp();
  if (!screenshot.empty()) {
    // Give the first run a moment to write its lines, restore the window as
    // a click on the tray icon would, then take the picture.
    TForm1* shown = form.get();
    QTimer::singleShot(2000, shown, [shown] { shown->ShowFromTrayIcon(); });
    QTimer::singleShot(3000, shown, [shown, screenshot] {
      const bool ok = shown->grab().save(QString::fromStdString(screenshot));
      if (!ok) std::fprintf(stderr, "synczelcora: cannot write %s\n", screenshot.c_str());
      QCoreApplication::exit(ok ? 0 : 1);
    });
  }
  const int status = app.exec();
  form.reset();
  return status;
}

void ShowAlreadyRunning(Mode mode, int& argc, char** argv, const char* text) {
  if (mode != Mode::kWindow) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  QApplication app(argc, argv);
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("SyncZelcora"), QString::fromUtf8(text),
                  QMessageBox::Ok);
  box.exec();
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  const Options options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (const auto status = AnswerWithoutRunning(options)) return *status;
  Mode mode = options.mode;
  if (mode == Mode::kWindow && !DisplayAvailable()) {
    std::fprintf(stderr,
                 "synczelcora: no display available (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                 "running headless\n");
    mode = Mode::kHeadless;
  }
  // Before any thread exists, so every thread inherits the blocked signals.
  if (mode == Mode::kHeadless) sz::platform::HoldTerminationRequests();
  sz::platform::IgnoreBrokenPipes();

  // Held until the process ends.
  static SingleInstance guard;
  if (!guard.Acquire()) {
    ShowAlreadyRunning(mode, argc, argv, guard.problem().empty() ? kAlreadyRunning : guard.problem().c_str());
    return kExitAlreadyRunning;
  }

  int status = 0;
  switch (mode) {
    case Mode::kOnce: status = RunOnce(); break;
    case Mode::kHeadless: status = RunHeadless(); break;
    default: status = RunWindow(argc, argv, options.screenshot); break;
  }
  return status;
}
