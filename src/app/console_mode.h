// The command-line modes: --once (one run) and --headless (the window's
// schedule without a window). The on-screen lines go to standard output, one
// per line; messages for the user go to standard error and the log.
#pragma once

#include <mutex>

#include "sync/sync_observer.h"

namespace sz::app {

// Writes each screen line on standard output as soon as it arrives; calls
// `on_finished` (from the worker thread) at the end of a run.
class TConsoleObserver : public ISyncObserver {
 public:
  void SyncStarted() override {}
  void AppendLine(const std::string& line) override;
  void SyncFinished(bool had_errors) override;

  bool had_errors() const;
  int finished_fd = -1;  // an eventfd signalled by SyncFinished, if set

 private:
  mutable std::mutex mutex_;
  bool had_errors_ = false;
};

// The log's first line, the start-up screen lines and the settings loaded at
// start-up (register connection, portal URL). Problems go to standard error:
// the run itself then reports them per folder.
void ConsoleStartUp(const char* mode);

// One run on the calling thread. 0 when every folder was processed, 1 when
// any folder ended with an error or the run could not run at all.
int RunOnce();

// Blocks SIGINT and SIGTERM for the calling thread and every thread started
// after it, so RunHeadless can take them as events. Call before any thread.
void BlockTerminationSignals();

// A run at start, then one 30 s after each run ended, until SIGINT or
// SIGTERM; returns 0 then (a run in progress is not waited for).
int RunHeadless();

}  // namespace sz::app
