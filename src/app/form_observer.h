// The window's side of a sync run: hands the worker's three notifications to
// the UI thread. SyncStarted blocks the worker until the window has handled
// it; AppendLine and SyncFinished are queued, so lines arrive in order.
#pragma once

#include <mutex>

#include "sync/sync_observer.h"

namespace sz::app {

class TForm1;

class TFormObserver : public ISyncObserver {
 public:
  explicit TFormObserver(TForm1* form) : form_(form) {}

  // Called by the window as it goes away: later notifications are dropped,
  // and a SyncStarted still waiting is released. After Detach the observer
  // may outlive the window (a worker still running keeps using it).
  void Detach();

  void SyncStarted() override;
  void AppendLine(const std::string& line) override;
  void SyncFinished(bool had_errors) override;

 private:
  std::mutex mutex_;
  TForm1* form_;  // guarded by mutex_; nullptr once detached
};

}  // namespace sz::app
