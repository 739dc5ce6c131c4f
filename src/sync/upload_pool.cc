#include "sync/upload_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sz {

struct UploadPool::Impl {
  UploadOptions options;
  std::stop_token stop;
  PauseTuning pause;
  size_t slots = 1;

  std::mutex mutex;
  std::condition_variable work_cv;  // a job to start, room to start it, or closing
  std::condition_variable done_cv;  // a job ended
  std::deque<UploadJob> queued;
  std::deque<UploadDone> done;
  size_t pending = 0;  // started, not yet handed back
  uint64_t body_bytes = 0;  // bodies not yet dropped
  bool closing = false;
  // The portal's pause: no transfer starts before `resume_at`; while
  // `held_until` is set (a pause longer than the run waits) jobs are handed
  // back unsent. `limit` transfers may be under way: `slots`, or fewer while
  // climbing back after a pause.
  std::chrono::steady_clock::time_point resume_at{};
  std::optional<std::chrono::system_clock::time_point> held_until;
  size_t limit = 1;
  size_t active = 0;
  std::vector<std::thread> threads;
  std::optional<std::stop_callback<std::function<void()>>> wake_on_stop;

  // The next job for a slot (under `lock`); nothing when the pool closes.
  // `*hold`: hand it back unsent.
  std::optional<UploadJob> Take(std::unique_lock<std::mutex>& lock, bool* hold) {
    for (;;) {
      if (queued.empty()) {
        if (closing) return std::nullopt;
        work_cv.wait(lock);
        continue;
      }
      // A long pause that is over by now (a long walk) holds nothing more.
      if (held_until && std::chrono::system_clock::now() >= *held_until) held_until.reset();
      *hold = held_until.has_value() && !stop.stop_requested();
      // A stop request ends the wait: the upload then ends at once.
      if (!*hold && !stop.stop_requested()) {
        if (std::chrono::steady_clock::now() < resume_at) {
          work_cv.wait_until(lock, resume_at);
          continue;
        }
        if (active >= limit) {
          work_cv.wait(lock);
          continue;
        }
      }
      UploadJob job = std::move(queued.front());
      queued.pop_front();
      if (!*hold) ++active;
      return job;
    }
  }

  // The portal asked to slow down (under the lock): true when `job` goes
  // again after the pause, false when it is handed back unsent.
  bool Pause(const UploadResult& result, UploadJob& job) {
    const auto now = std::chrono::system_clock::now();
    const auto wait = PauseAsked(result.retry_after, now, pause.default_pause);
    resume_at = std::max(resume_at, std::chrono::steady_clock::now() + wait);
    limit = 1;
    if (wait > pause.longest_wait_in_run) {
      held_until = std::max(held_until.value_or(now), now + wait);
      return false;
    }
    queued.push_front(std::move(job));
    return true;
  }

  // Hands `result` back for `job`, whose body is dropped first (under the
  // lock).
  void HandBack(UploadJob& job, UploadDone result) {
    body_bytes -= job.content.size();
    std::string().swap(job.content);
    result.finished = std::chrono::steady_clock::now();
    done.push_back(std::move(result));
  }

  void Slot() {
    // Made on first use in this slot, kept for the pool's life: its live
    // connection serves the slot's next jobs.
    std::unique_ptr<UploadClient> client;
    for (;;) {
      bool hold = false;
      std::optional<UploadJob> job;
      {
        std::unique_lock lock(mutex);
        job = Take(lock, &hold);
        if (!job) return;
        if (hold) {
          UploadDone held;
          held.id = job->id;
          held.held_until = held_until;
          HandBack(*job, std::move(held));
        }
      }
      if (hold) {
        done_cv.notify_all();
        continue;
      }
      UploadDone result;
      result.id = job->id;
      try {
        if (!client) client = std::make_unique<UploadClient>(options, stop);
        result.result = client->UploadContent(job->url, job->key, job->content, job->filename);
      } catch (const Error& e) {
        if (e.portal_exchange()) result.failed = ExchangeFailure{e.kind(), e.what()};
        else result.error = std::current_exception();
      } catch (...) {
        result.error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        --active;
        if (result.result.slow_down && !result.error && Pause(result.result, *job)) {
          work_cv.notify_all();
          continue;
        }
        if (result.result.slow_down && !result.error) {
          result.held_until = held_until;
        } else if (!result.error && limit < slots) {
          ++limit;  // the portal answers: one more may go
        }
        // The body is gone before its slot counts as free.
        HandBack(*job, std::move(result));
      }
      work_cv.notify_all();
      done_cv.notify_all();
    }
  }
};

UploadPool::UploadPool(size_t slots, UploadOptions options, std::stop_token stop, PauseTuning pause)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->stop = std::move(stop);
  impl_->pause = pause;
  impl_->slots = slots == 0 ? 1 : slots;
  impl_->limit = impl_->slots;
  // A stop request ends a slot's wait for the portal's pause.
  impl_->wake_on_stop.emplace(impl_->stop, [impl = impl_.get()] {
    std::lock_guard lock(impl->mutex);
    impl->work_cv.notify_all();
  });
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

void UploadPool::ResumeGently() {
  std::lock_guard lock(impl_->mutex);
  impl_->limit = 1;
}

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
