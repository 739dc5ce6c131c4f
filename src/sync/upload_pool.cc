#include "sync/upload_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sz {

struct UploadPool::Impl {
  UploadOptions options;
  std::stop_token stop;
  size_t slots = 1;

  std::mutex mutex;
  std::condition_variable work_cv;  // a job to start, or closing
  std::condition_variable done_cv;  // a job ended
  std::deque<UploadJob> queued;
  std::deque<UploadDone> done;
  size_t pending = 0;  // started, not yet handed back
  uint64_t body_bytes = 0;  // bodies not yet dropped
  bool closing = false;
  std::vector<std::thread> threads;

  void Slot() {
    // Made on first use in this slot, kept for the pool's life: its live
    // connection serves the slot's next jobs.
    std::unique_ptr<UploadClient> client;
    for (;;) {
      UploadJob job;
      {
        std::unique_lock lock(mutex);
        work_cv.wait(lock, [&] { return closing || !queued.empty(); });
        if (queued.empty()) return;
        job = std::move(queued.front());
        queued.pop_front();
      }
      UploadDone result;
      result.id = job.id;
      try {
        if (!client) client = std::make_unique<UploadClient>(options, stop);
        result.result = client->UploadContent(job.url, job.key, job.content, job.filename);
      } catch (const Error& e) {
        if (e.portal_exchange()) result.failed = ExchangeFailure{e.kind(), e.what()};
        else result.error = std::current_exception();
      } catch (...) {
        result.error = std::current_exception();
      }
      // The body is gone before its slot counts as free.
      const uint64_t size = job.content.size();
      std::string().swap(job.content);
      result.finished = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(mutex);
        body_bytes -= size;
        done.push_back(std::move(result));
      }
      done_cv.notify_all();
    }
  }
};

UploadPool::UploadPool(size_t slots, UploadOptions options, std::stop_token stop)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->stop = std::move(stop);
  impl_->slots = slots == 0 ? 1 : slots;
  impl_->threads.reserve(impl_->slots);
  for (size_t i = 0; i < impl_->slots; ++i) impl_->threads.emplace_back([this] { impl_->Slot(); });
}

UploadPool::~UploadPool() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closing = true;
  }
  impl_->work_cv.notify_all();
  for (std::thread& t : impl_->threads) t.join();
}

size_t UploadPool::Slots() const { return impl_->slots; }

size_t UploadPool::Pending() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pending;
}

uint64_t UploadPool::BodyBytes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->body_bytes;
}

void UploadPool::Start(UploadJob job) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->body_bytes += job.content.size();
    impl_->queued.push_back(std::move(job));
    ++impl_->pending;
  }
  impl_->work_cv.notify_one();
}

UploadDone UploadPool::Next() {
  std::unique_lock lock(impl_->mutex);
  impl_->done_cv.wait(lock, [&] { return !impl_->done.empty(); });
  UploadDone d = std::move(impl_->done.front());
  impl_->done.pop_front();
  --impl_->pending;
  return d;
}

std::optional<UploadDone> UploadPool::TryNext() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->done.empty()) return std::nullopt;
  UploadDone d = std::move(impl_->done.front());
  impl_->done.pop_front();
  --impl_->pending;
  return d;
}

}  // namespace sz
