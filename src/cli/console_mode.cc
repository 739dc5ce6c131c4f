#include "cli/console_mode.h"

#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "config/log.h"
#include "core/main_presenter.h"
#include "platform/desktop.h"
#include "platform/program.h"

namespace sz::app {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex& StdoutMutex() {
  static std::mutex m;
  return m;
}

// Standard output closed by its reader (`--once | head -n 1`) or otherwise
// unwritable: the screen is given up for the rest of the process, and the
// run goes on with its log and its register.
void PrintLine(const std::string& line) {
  static bool screen_gone = false;
  std::lock_guard lock(StdoutMutex());
  if (screen_gone) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) screen_gone = true;
}

void PrintError(const std::string& text) {
  std::fprintf(stderr, "synczelcora: %s\n", text.c_str());
  std::fflush(stderr);  // buffered on a Windows console, as standard output is
}

// The console as the presenter's view, with the event loop of the main
// thread: posted tasks, the run timer and the termination signals.
class ConsoleView : public MainView {
 public:
  // once: the loop ends when the first run has ended, and the timer never
  // ticks.
  explicit ConsoleView(bool once) : once_(once) {}

  void Attach(MainPresenter& presenter) { presenter_ = &presenter; }
  bool ok() const { return waiter_.ok(); }

  void AppendLine(const std::string& line) override { PrintLine(line); }
  void ClearLines() override {}
  void ShowMessage(const std::string& text) override { PrintError(text); }
  void ShowStartUpError(const std::string& text) override { PrintError(text); }
  void SetRunning(bool running) override {
    if (once_ && !running) quit_ = true;
  }
  void HideToTray() override {}
  void ShowConfig(const ConfigValues&) override {}
  ConfigValues ReadConfig() const override { return {}; }
  bool OpenFolder(const std::string& folder) override { return platform::OpenInFileManager(folder); }
  void ArmTimer(std::chrono::milliseconds interval) override {
    if (once_) return;
    interval_ = interval;
    deadline_ = Clock::now() + interval;
  }
  void DisarmTimer() override { deadline_.reset(); }

  void Post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;  // dropped unrun
      tasks_.push_back(std::move(task));
    }
    waiter_.Wake();
  }

  // Serves the loop until the run ended (once) or a termination signal came.
  void Run() {
    while (!quit_) {
      RunPostedTasks();
      if (quit_) break;
      int timeout_ms = -1;
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
        timeout_ms = left.count() < 0 ? 0 : int(left.count());
      }
      const auto woken = waiter_.Wait(timeout_ms, /*listen_to_wakes=*/true);
      if (woken == platform::TerminationWaiter::Woken::kTermination) break;
      if (deadline_ && Clock::now() >= *deadline_) {
        deadline_ = Clock::now() + interval_;  // the timer repeats
        presenter_->TimerTick();
      }
    }
  }

  // After the presenter closed: tasks still queued or posted later are
  // dropped unrun.
  void End() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      dropped.swap(tasks_);
    }
  }

 private:
  void RunPostedTasks() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      if (quit_) return;
    }
  }

  const bool once_;
  MainPresenter* presenter_ = nullptr;
  platform::TerminationWaiter waiter_;
  bool quit_ = false;
  std::optional<Clock::time_point> deadline_;
  std::chrono::milliseconds interval_{0};
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool ended_ = false;
};

StartUpSteps ConsoleStartUp(const char* mode) {
  StartUpSteps steps;
  steps.window = false;
  steps.log_classe = "SyncZelcora.main";
  steps.log_message = std::string("INICIANDO APLICAÇÃO (") + mode + ")";
  steps.keep_start_at_login = false;
  // One run looks at everything.
  steps.watch_folders = std::string_view(mode) != "--once";
  return steps;
}

}  // namespace

int RunOnce() {
  ConsoleView view(/*once=*/true);
  if (!view.ok()) {
    std::perror("synczelcora: cannot wait for the run");
    return 1;
  }
  int status = 1;
  {
    MainPresenter presenter(view);
    view.Attach(presenter);
    presenter.StartUp(ConsoleStartUp("--once"));
    if (presenter.SyncRunning()) {
      view.Run();
      if (!presenter.SyncRunning()) status = presenter.LastSummary().Clean() ? 0 : 1;
    }
    presenter.Close();
    view.End();
  }
  return status;
}

int RunHeadless() {
  ConsoleView view(/*once=*/false);
  if (!view.ok()) {
    std::perror("synczelcora: cannot wait for signals");
    return 1;
  }
  {
    MainPresenter presenter(view);
    view.Attach(presenter);
    presenter.StartUp(ConsoleStartUp("--headless"));
    view.Run();
    presenter.Close();
    view.End();
  }
  try {
    TLog::GetInstance().INFO("SyncZelcora.main", "ENCERRANDO APLICAÇÃO");
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace sz::app
