#include "app/form_observer.h"

#include <future>
#include <memory>

#include <QMetaObject>
#include <QString>

#include "app/uPrincipal.h"

namespace sz::app {

void TFormObserver::Detach() {
  std::lock_guard lock(mutex_);
  form_ = nullptr;
}

void TFormObserver::SyncStarted() {
  // Blocking hand-over built by hand rather than with
  // Qt::BlockingQueuedConnection, so the lock is not held while waiting: the
  // guard's deleter fires when the queued call has run, or when Qt drops it
  // because the window was destroyed first.
  auto handled = std::make_shared<std::promise<void>>();
  std::future<void> done = handled->get_future();
  {
    std::lock_guard lock(mutex_);
    if (!form_) return;
    std::shared_ptr<int> guard(new int(0), [handled](int* p) {
      delete p;
      handled->set_value();
    });
    QMetaObject::invokeMethod(
        form_, [form = form_, guard] { form->OnSyncStarted(); }, Qt::QueuedConnection);
  }
  done.wait();
}

void TFormObserver::AppendLine(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (!form_) return;
  QMetaObject::invokeMethod(
      form_, [form = form_, text = QString::fromStdString(line)] { form->AppendLine(text); },
      Qt::QueuedConnection);
}

void TFormObserver::SyncFinished(bool had_errors) {
  std::lock_guard lock(mutex_);
  if (!form_) return;
  QMetaObject::invokeMethod(
      form_, [form = form_, had_errors] { form->OnSyncFinished(had_errors); }, Qt::QueuedConnection);
}

}  // namespace sz::app
