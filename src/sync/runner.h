// The thread a sync run works on, owned: nothing is detached, so the program
// can end cleanly at any moment.
#pragma once

#include <thread>

#include "sync/run_config.h"
#include "sync/sync_observer.h"

namespace sz {

// What the presenter needs of a runner; tests put a fake in its place.
class RunStarter {
 public:
  virtual ~RunStarter() = default;
  // Starts one run of `config`; the run reports to `observer`, ending with
  // SyncFinished. The observer must outlive the run (Stop, or the end of
  // SyncFinished). Throws when the run cannot be started (no thread).
  virtual void Start(RunConfig config, ISyncObserver& observer) = 0;
  // Asks a run in progress to stop; returns at once.
  virtual void RequestStop() = 0;
  // Asks a run in progress to stop and waits until its thread has ended.
  virtual void Stop() = 0;
};

class SyncRunner : public RunStarter {
 public:
  SyncRunner() = default;
  // Stop().
  ~SyncRunner() override;
  SyncRunner(const SyncRunner&) = delete;
  SyncRunner& operator=(const SyncRunner&) = delete;

  // Runs TProcessa on a new thread, then calls observer.SyncFinished with the
  // run's summary from that thread as its last use of the observer. Waits first for the
  // previous run's thread, which must have reached SyncFinished (callers
  // start no run while one is in progress). Throws std::system_error when no
  // thread can be started.
  void Start(RunConfig config, ISyncObserver& observer) override;

  // Asks the run to stop between documents, aborts an upload in flight, and
  // waits for the thread to end. The run's register writes are whole
  // statements, so none is cut in half. A document whose upload was aborted
  // is not recorded and is offered again at the next run. SyncFinished is
  // still called (with what the run did until then). Any thread but the run's own.
  void Stop() override;
  void RequestStop() override;

 private:
  std::jthread thread_;
};

}  // namespace sz
