#include "sync/runner.h"

#include <ctime>
#include <utility>

#include "sync/processa.h"

namespace sz {

SyncRunner::~SyncRunner() { Stop(); }

void SyncRunner::Start(RunConfig config, ISyncObserver& observer) {
  if (thread_.joinable()) thread_.join();
  thread_ = std::jthread([config = std::move(config), &observer](std::stop_token stop) mutable {
    RunSummary summary;
    summary.local_problem = true;
    try {
      TProcessa worker(observer, std::move(config), std::move(stop));
      worker.Execute();
      summary = worker.Summary();
    } catch (...) {
      // Nothing the folders meet gets past their error barrier; only a
      // failure of the run's own set-up (out of memory) can end up here. The
      // run ends and the next one tries again.
      summary.finished_at = std::time(nullptr);
    }
    observer.SyncFinished(summary);
  });
}

void SyncRunner::RequestStop() {
  if (thread_.joinable()) thread_.request_stop();
}

void SyncRunner::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace sz
