// What the presenter asks of a front-end: the Qt window, the console of the
// command-line modes, and (to come) the Win32 window each implement it. No
// toolkit type crosses this interface: texts are UTF-8 std::string.
//
// Threading contract: the presenter calls every method on the UI thread (the
// thread that runs the view's event loop), except Post, which any thread may
// call. The view calls the presenter back on the UI thread only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "config/save_config.h"

namespace sz {

class MainView {
 public:
  virtual ~MainView() = default;

  // Adds one line at the end of the on-screen log.
  virtual void AppendLine(const std::string& line) = 0;
  // Empties the on-screen log.
  virtual void ClearLines() = 0;
  // Tells the user something and returns once it was seen (a modal message
  // box in a window; standard error in a console).
  virtual void ShowMessage(const std::string& text) = 0;
  // A start-up step failed with `text`. The window shows itself normally,
  // without a tray icon, and shows the message; a console reports it.
  virtual void ShowStartUpError(const std::string& text) = 0;
  // The run indicator: on from the run's start until its end.
  virtual void SetRunning(bool running) = 0;
  // The start-up sequence's step that puts the window in the notification
  // area (nothing for a console).
  virtual void HideToTray() = 0;

  // The configuration fields: the thirteen folders (DATA keys in
  // kWatchedFolders order), the portal URL and the start-at-login box.
  virtual void ShowConfig(const ConfigValues& values) = 0;
  virtual ConfigValues ReadConfig() const = 0;

  // Opens `folder` in the desktop's file manager; false when it could not.
  virtual bool OpenFolder(const std::string& folder) = 0;

  // The program's state in a line or three (the tray icon's tooltip in a
  // window; a console has nowhere to keep it).
  virtual void ShowStatus(const std::string& /*text*/) {}
  // Asks the user for a folder ("Selecione o Diretório"), the dialog opened
  // at `start`; nothing when the dialog was cancelled (a console has no
  // dialog).
  virtual std::optional<std::string> PickFolder(const std::string& /*start*/) { return std::nullopt; }
  // The system's notification (a tray balloon), for a user who is not
  // looking at the window: a problem with the deliveries, or its end.
  // Clicking it opens the window. A console has none.
  virtual void ShowNotification(const std::string& /*title*/, const std::string& /*text*/) {}

  // (Re)starts the repeating run timer: its first tick comes `interval` from
  // now, then one every `interval`. Each tick calls MainPresenter::TimerTick.
  virtual void ArmTimer(std::chrono::milliseconds interval) = 0;
  // Stops the run timer; no tick comes until the next ArmTimer.
  virtual void DisarmTimer() = 0;

  // Any thread: runs `task` on the UI thread later, tasks in the order they
  // were posted. A task that can no longer run (the view or its loop is
  // going away) is destroyed without running, on whichever thread drops it.
  virtual void Post(std::function<void()> task) = 0;
};

}  // namespace sz
