#include "core/main_presenter.h"

#include <cctype>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/autostart.h"
#include "config/diretory.h"
#include "config/log.h"
#include "config/settings.h"
#include "config/settings_file.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "sync/folders.h"
#include "sync/processa.h"

namespace sz {

namespace {

// A folder that exists (or a link to one).
bool IsExistingFolder(const std::string& path) {
  platform::FileInfo info;
  return !path.empty() && platform::GetFileInfo(path, info).ok() && info.kind == platform::FileKind::kDirectory;
}

}  // namespace

// Hands the run's three notifications to the UI thread, in order.
class MainPresenter::RunObserver : public ISyncObserver {
 public:
  explicit RunObserver(MainPresenter& presenter) : presenter_(presenter) {}

  // UI thread: from now on nothing is handed over, and a worker waiting in
  // SyncStarted goes on.
  void Close() {
    std::shared_ptr<Handover> waiting;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      waiting = waiting_;
    }
    if (waiting) waiting->Release();
  }

  void SyncStarted() override {
    auto handover = std::make_shared<Handover>();
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      waiting_ = handover;
    }
    {
      // Released when the task has run, or when the view drops it unrun:
      // the guard's deleter runs as the last copy of the task goes away.
      std::shared_ptr<void> guard(nullptr, [handover](void*) { handover->Release(); });
      PostToPresenter([guard](MainPresenter& p) { p.OnSyncStarted(); });
    }
    handover->Wait();
    std::lock_guard lock(mutex_);
    waiting_.reset();
  }

  void AppendLine(const std::string& line) override {
    PostToPresenter([line](MainPresenter& p) { p.view_.AppendLine(line); });
  }

  void SyncFinished(const RunSummary& summary) override {
    PostToPresenter([summary](MainPresenter& p) { p.OnSyncFinished(summary); });
  }

 private:
  // One SyncStarted waiting for the UI thread. Shared with the posted task,
  // which may outlive the presenter.
  struct Handover {
    std::mutex mutex;
    std::condition_variable released;
    bool done = false;
    void Release() {
      {
        std::lock_guard lock(mutex);
        done = true;
      }
      released.notify_all();
    }
    void Wait() {
      std::unique_lock lock(mutex);
      released.wait(lock, [this] { return done; });
    }
  };

  // Nothing is posted once closing.
  template <typename F>
  void PostToPresenter(F&& call) {
    // Under the lock, so nothing is posted after Close returned.
    std::lock_guard lock(mutex_);
    if (closing_) return;
    // The task runs on the UI thread, where the presenter is destroyed: the
    // flag cannot change under it.
    presenter_.view_.Post([alive = presenter_.alive_, presenter = &presenter_, call = std::forward<F>(call)] {
      if (*alive) call(*presenter);
    });
  }

  MainPresenter& presenter_;
  std::mutex mutex_;
  bool closing_ = false;
  std::shared_ptr<Handover> waiting_;
};

MainPresenter::MainPresenter(MainView& view, std::unique_ptr<RunStarter> runner)
    : view_(view), observer_(std::make_unique<RunObserver>(*this)), runner_(std::move(runner)) {}

MainPresenter::~MainPresenter() {
  Close();
  *alive_ = false;
}

void MainPresenter::Close() {
  if (closed_) return;
  closed_ = true;
  watcher_.reset();
  // The stop first: a worker released from SyncStarted by the observer's
  // Close then meets it before its first document.
  runner_->RequestStop();
  observer_->Close();
  runner_->Stop();
}

ISyncObserver& MainPresenter::Observer() { return *observer_; }

template <typename F>
void MainPresenter::Guarded(F&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    view_.ShowMessage(OneLine(e.what()));
  }
}

bool MainPresenter::StartUp(const StartUpSteps& steps) {
  // The timer runs from the start, also when a step below fails: the runs
  // then come with its ticks.
  view_.ArmTimer(kRunInterval);
  watch_folders_ = steps.watch_folders;
  bool complete = true;
  view_.ShowStatus(StatusText());
  auto step = [&](auto&& action) {
    try {
      action();
    } catch (const std::exception& e) {
      complete = false;
      view_.ShowStartUpError(e.what());
    }
  };
  step([&] { TLog::GetInstance().INFO(steps.log_classe, steps.log_message); });
  step([&] {
    view_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - Iniciando a Aplicação.");
    view_.AppendLine("");
    if (steps.window) {
      HideToTrayOrWelcome();
    } else {
      view_.HideToTray();
    }
  });
  step([&] { LoadDatabaseParams(); });
  step([&] { LoadConfig(); });
  if (steps.keep_start_at_login) KeepStartAtLogin();
  step([&] {
    if (sync_running_) {
      view_.ShowMessage("Já está executando.");
    } else {
      StartRun();
    }
  });
  return complete;
}

void MainPresenter::LoadConfig() {
  const Settings settings = Settings::Read(SettingsFile());
  BaseUrl = settings.Text(Setting("WEBSERVICE", "Url"));
  // Only the box's state: ticking it here starts nothing.
  view_.ShowConfig(ConfigValuesOf(settings));
}

void MainPresenter::KeepStartAtLogin() {
  try {
    if (Settings::Read(SettingsFile()).Flag(Setting("config", "inciarwindows"))) SetStartWithWindows(true);
  } catch (const std::exception& e) {
    view_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - Iniciar com Windows: " + e.what());
    view_.AppendLine("");
    try {
      TLog::GetInstance().ERRO("TForm1.FormCreate", std::string("INICIAR COM WINDOWS: ") + e.what());
    } catch (...) {
    }
  }
}

void MainPresenter::Execute() {
  if (sync_running_) {
    view_.ShowMessage("Já está executando.");
    return;
  }
  Guarded([this] { StartRun(); });
}

void MainPresenter::StartRun() {
  if (closed_) return;
  sync_running_ = true;
  try {
    // The folders are read now, so a saved configuration counts from the
    // next run; the URL is the one loaded at start-up or saved since, the
    // register settings those of start-up.
    const SettingsFile settings;
    RunConfig config = ReadRunConfig(settings, BaseUrl, DatabaseParams, RunTuning{});
    config.memory = memory_;
    PrepareWatch(settings, config);
    runner_->Start(std::move(config), *observer_);
  } catch (...) {
    sync_running_ = false;
    // The paths handed to the run that did not start wait for the next.
    if (watcher_) watcher_->RunEnded(RunSummary{});
    throw;
  }
}

void MainPresenter::PrepareWatch(const SettingsFile& settings, RunConfig& config) {
  const WatchSettings watch = ReadWatchSettings(settings);
  if (!watch_folders_ || !watch.enabled) {
    watcher_.reset();
    return;
  }
  if (!watcher_) {
    ChangeWatcher::Options options;
    options.full_walk_every = watch.full_walk_every;
    // Called on the watcher's thread: the run starts on this one.
    watcher_ = std::make_unique<ChangeWatcher>(options, [this, alive = alive_] {
      view_.Post([alive, this] {
        if (*alive) ChangesSeen();
      });
    });
  }
  watcher_->PrepareRun(config);
}

void MainPresenter::ChangesSeen() {
  if (closed_) return;
  if (sync_running_) {
    run_again_ = true;
    return;
  }
  Guarded([this] { StartRun(); });
}

void MainPresenter::TimerTick() {
  if (sync_running_) return;
  Guarded([this] { StartRun(); });
}

void MainPresenter::OnSyncStarted() {
  run_shown_ = true;
  view_.SetRunning(true);
  view_.DisarmTimer();
  view_.ShowStatus(StatusText());
}

void MainPresenter::OnSyncFinished(const RunSummary& summary) {
  sync_running_ = false;
  last_summary_ = summary;
  run_shown_ = false;
  view_.SetRunning(false);
  view_.ArmTimer(kRunInterval);  // a fresh interval from the end of this run
  view_.ShowStatus(StatusText());
  NotifyProblems(summary);
  if (watcher_) watcher_->RunEnded(summary);
  if (std::exchange(run_again_, false)) ChangesSeen();
}

std::string MainPresenter::StatusText() const {
  std::string text = "Sync - Zelcora";
  const bool had_run = last_summary_.finished_at != 0;
  if (run_shown_) {
    text += "\nSincronizando…";
  } else if (had_run) {
    text += last_summary_.Clean() ? "\nAguardando a próxima rodada" : "\nAtenção: a última rodada teve problemas (veja o LOG)";
  }
  if (had_run) text += "\nÚltima rodada (" + ScreenDateTime(last_summary_.finished_at) + "): " + last_summary_.Text();
  return text;
}

void MainPresenter::DeleteLogs() {
  Guarded([this] {
    const std::string folder = TDiretory::GetInstance().LOCALLOG;
    // Only this program's own log files, and never through a link: names
    // first, deletions after, so the listing is not disturbed by them.
    for (const std::string& name : LogFilesIn(folder)) {
      const platform::Status removed = platform::RemoveFile(folder + name);
      // A file already gone is no failure.
      if (!removed.ok() && !removed.not_found()) view_.ShowMessage("Não consegui excluir ...\\Zelcora\\LOG\\" + name);
    }
    view_.ClearLines();
    // The problems those logs named are named again by the next run.
    memory_->ForgetReported();
  });
}

void MainPresenter::OpenLogFolder() {
  Guarded([this] {
    const std::string folder = TDiretory::GetInstance().getLOCALLOG();
    if (!view_.OpenFolder(folder)) view_.ShowMessage("Não consegui abrir a pasta " + OneLine(folder));
  });
}

std::string PortalUrlProblem(const std::string& url) {
  if (url.empty()) return {};
  auto starts_with_nocase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  size_t host = 0;
  if (starts_with_nocase("http://")) host = 7;
  else if (starts_with_nocase("https://")) host = 8;
  std::vector<std::string> wrong;
  if (host == 0) {
    wrong.push_back("começar com http:// ou https://");
  } else if (host >= url.size() || url[host] == '/') {
    wrong.push_back("ter o endereço do servidor depois de " + url.substr(0, host));
  }
  if (url.back() != '/') wrong.push_back("terminar com \"/\" (sem ? nem #)");
  if (wrong.empty()) return {};
  std::string text = "URL do painel não gravada: ela deve ";
  for (size_t i = 0; i < wrong.size(); ++i) text += (i == 0 ? "" : " e ") + wrong[i];
  return text + ". Nada foi gravado.";
}

TypedPortalUrl TidyPortalUrl(const std::string& typed) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t begin = 0;
  size_t end = typed.size();
  while (begin < end && blank(typed[begin])) ++begin;
  while (end > begin && blank(typed[end - 1])) --end;
  TypedPortalUrl tidy{typed.substr(begin, end - begin)};
  // Routes go after the last "/": with a query or a fragment there is no
  // place for them, and the URL is left for PortalUrlProblem to refuse.
  if (!tidy.url.empty() && tidy.url.back() != '/' && tidy.url.find_first_of("?#") == std::string::npos) {
    tidy.url += '/';
    tidy.slash_added = true;
  }
  return tidy;
}

void MainPresenter::SaveConfig() {
  Guarded([this] {
    ConfigValues values = view_.ReadConfig();
    const TypedPortalUrl tidy = TidyPortalUrl(values.url);
    if (const std::string problem = PortalUrlProblem(tidy.url); !problem.empty()) {
      view_.ShowMessage(problem);
      return;
    }
    values.url = tidy.url;
    view_.ShowConfig(values);
    WriteConfiguration(values);
    // The next run posts to the URL just saved.
    BaseUrl = values.url;
    const std::string now = ScreenDate() + " - " + ScreenTime() + " - ";
    view_.AppendLine(now + "Configuração gravada.");
    if (tidy.slash_added) view_.AppendLine(now + "A URL do painel não terminava com \"/\": a barra foi acrescentada.");
    for (const auto& [key, folder] : values.folders) {
      if (!folder.empty() && !IsExistingFolder(folder)) {
        view_.AppendLine(now + "Atenção: a pasta " + folder + " não existe (gravada assim mesmo).");
      }
    }
    view_.AppendLine("");
    SetStartWithWindows(values.startWithWindows);
  });
}

void MainPresenter::PickFolder(const std::string& key) {
  ConfigValues values = view_.ReadConfig();
  std::string start;
  for (const auto& [field, folder] : values.folders) {
    if (field == key) start = folder;
  }
  if (!IsExistingFolder(start)) start = platform::HomeFolder();
  const std::optional<std::string> chosen = view_.PickFolder(start);
  if (!chosen) return;  // cancelled: the field keeps what it had
  values = view_.ReadConfig();
  for (auto& [field, folder] : values.folders) {
    if (field == key) folder = *chosen;
  }
  view_.ShowConfig(values);
}

void MainPresenter::HideToTrayOrWelcome() {
  first_start_ = false;
  {
    const SettingsFile ini;
    const Settings settings = Settings::Read(ini);
    const ConfigValues values = ConfigValuesOf(settings);
    // A file that exists but cannot be read is no first start.
    bool nothing = ini.ReadProblem().empty() && TidyPortalUrl(values.url).url.empty();
    for (const auto& [key, folder] : values.folders) nothing = nothing && folder.empty();
    first_start_ = nothing;
  }
  if (!first_start_) {
    view_.HideToTray();
    return;
  }
  view_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - " + kFirstStartLine);
  view_.AppendLine("");
}

void MainPresenter::NotifyProblems(const RunSummary& summary) {
  if (std::optional<Notification> n = notices_.AfterRun(summary)) view_.ShowNotification(n->title, n->text);
}

}  // namespace sz
