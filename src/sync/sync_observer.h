// How a sync run talks to whoever started it (the window, or the command-line
// modes). All three calls come from the worker thread.
#pragma once

#include <string>

namespace sz {

class ISyncObserver {
 public:
  virtual ~ISyncObserver() = default;
  // The run begins. The worker waits until this returns, so an implementation
  // that hands it to another thread must block until it has been handled.
  virtual void SyncStarted() = 0;
  // One line for the on-screen log. Lines come in the order produced and must
  // be shown in that order.
  virtual void AppendLine(const std::string& line) = 0;
  // The run has ended (also when it ended by an error). `had_errors` is true
  // when any folder ended through the error handler.
  virtual void SyncFinished(bool had_errors) = 0;
};

}  // namespace sz
