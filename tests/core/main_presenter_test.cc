// The presenter's rules with a fake view, a fake timer and a fake runner: no
// toolkit, no wall clock, no portal. Runs are events the test plays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/autostart.h"
#include "config/paths.h"
#include "config/settings.h"
#include "core/main_presenter.h"
#include "support/env.h"
#include "support/start_at_login.h"
#include "support/temp_dir.h"
#include "sync/folders.h"
#include "sync/processa.h"

namespace sz::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A run that ended with one folder in error.
RunSummary FailedRun() {
  RunSummary summary;
  summary.failed_folders = 1;
  return summary;
}

class FakeView : public MainView {
 public:
  void AppendLine(const std::string& line) override { lines.push_back(line); }
  void ClearLines() override { lines.clear(); }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void ShowStartUpError(const std::string& text) override { start_up_errors.push_back(text); }
  void SetRunning(bool on) override { indicator = on; }
  void HideToTray() override { ++hidden_to_tray; }
  void ShowConfig(const ConfigValues& values) override { shown = values; }
  ConfigValues ReadConfig() const override { return shown; }
  bool OpenFolder(const std::string& folder) override {
    opened.push_back(folder);
    return open_works;
  }
  // The fake timer: armed or not; the test makes it tick.
  void ArmTimer(std::chrono::milliseconds every) override {
    timer_armed = true;
    interval = every;
    ++arms;
  }
  void DisarmTimer() override { timer_armed = false; }

  void Post(std::function<void()> task) override {
    std::lock_guard lock(mutex);
    posted.push_back(std::move(task));
  }
  size_t Pending() {
    std::lock_guard lock(mutex);
    return posted.size();
  }
  // Runs what was posted, as the UI thread's loop would.
  void Drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (posted.empty()) return;
        task = std::move(posted.front());
        posted.pop_front();
      }
      task();
    }
  }
  // Drops what was posted without running it, as a view going away does.
  void Drop() {
    std::deque<std::function<void()>> gone;
    std::lock_guard lock(mutex);
    gone.swap(posted);
  }

  std::vector<std::string> lines, messages, start_up_errors, opened;
  ConfigValues shown;
  bool indicator = false;
  bool open_works = true;
  int hidden_to_tray = 0;
  bool timer_armed = false;
  int arms = 0;
  std::chrono::milliseconds interval{0};
  std::mutex mutex;
  std::deque<std::function<void()>> posted;
};

// Records the runs the presenter starts; plays no run by itself.
class FakeRunner : public RunStarter {
 public:
  struct State {
    std::vector<RunConfig> started;
    int stops = 0;
    int stop_requests = 0;
    bool fail_next = false;
  };
  explicit FakeRunner(State& state) : state_(state) {}
  void Start(RunConfig config, ISyncObserver&) override {
    if (state_.fail_next) {
      state_.fail_next = false;
      throw std::runtime_error("sem thread");
    }
    state_.started.push_back(std::move(config));
  }
  void RequestStop() override { ++state_.stop_requests; }
  void Stop() override { ++state_.stops; }

 private:
  State& state_;
};

// What happens, in order. A tick is "30 s went by": the timer ticks only
// when armed.
enum class Event { kStartUp, kClick, kTick, kRunStarts, kRunEnds, kRunEndsWithErrors, kNextStartFails };

struct RunRuleCase {
  const char* name;
  std::vector<Event> events;
  size_t runs_started;
  std::vector<std::string> messages;
  bool running;
  bool timer_armed;
  bool indicator;
};

void PrintTo(const RunRuleCase& c, std::ostream* os) { *os << c.name; }

class RunRules : public ::testing::TestWithParam<RunRuleCase> {};

TEST_P(RunRules, Apply) {
  const RunRuleCase& c = GetParam();
  ProgramHome home;
  FakeView view;
  FakeRunner::State runs;
  MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
  for (Event e : c.events) {
    switch (e) {
      case Event::kStartUp: {
        const bool complete = presenter.StartUp();
        EXPECT_EQ(complete, view.start_up_errors.empty());
        break;
      }
      case Event::kClick: presenter.Execute(); break;
      case Event::kTick:
        if (view.timer_armed) presenter.TimerTick();
        break;
      case Event::kRunStarts: presenter.OnSyncStarted(); break;
      case Event::kRunEnds: presenter.OnSyncFinished(RunSummary{}); break;
      case Event::kRunEndsWithErrors: presenter.OnSyncFinished(FailedRun()); break;
      case Event::kNextStartFails: runs.fail_next = true; break;
    }
  }
  EXPECT_EQ(runs.started.size(), c.runs_started);
  EXPECT_EQ(view.messages, c.messages);
  EXPECT_EQ(presenter.SyncRunning(), c.running);
  EXPECT_EQ(view.timer_armed, c.timer_armed);
  EXPECT_EQ(view.indicator, c.indicator);
  if (view.timer_armed) {
    EXPECT_EQ(view.interval, std::chrono::milliseconds(30000));
  }
}

using E = Event;
const char kBusy[] = "Já está executando.";

INSTANTIATE_TEST_SUITE_P(
    Presenter, RunRules,
    ::testing::Values(
        RunRuleCase{"StartUpStartsARun", {E::kStartUp}, 1, {}, true, true, false},
        RunRuleCase{"RunStartTurnsTheTimerOffAndTheIndicatorOn", {E::kStartUp, E::kRunStarts}, 1, {}, true, false, true},
        RunRuleCase{"ClickDuringARunIsRefused", {E::kStartUp, E::kRunStarts, E::kClick}, 1, {kBusy}, true, false, true},
        RunRuleCase{"ClickBeforeTheRunReportedItsStartIsRefused", {E::kStartUp, E::kClick}, 1, {kBusy}, true, true, false},
        RunRuleCase{"TickBeforeTheRunReportedItsStartDoesNothing", {E::kStartUp, E::kTick}, 1, {}, true, true, false},
        RunRuleCase{"NoTickDuringARun", {E::kStartUp, E::kRunStarts, E::kTick, E::kTick}, 1, {}, true, false, true},
        RunRuleCase{"RunEndRearmsTheTimer", {E::kStartUp, E::kRunStarts, E::kRunEnds}, 1, {}, false, true, false},
        RunRuleCase{"TickAfterTheEndStartsTheNextRun",
                    {E::kStartUp, E::kRunStarts, E::kRunEnds, E::kTick}, 2, {}, true, true, false},
        RunRuleCase{"ClickAfterTheEndStartsARun", {E::kStartUp, E::kRunStarts, E::kRunEnds, E::kClick}, 2, {}, true,
                    true, false},
        RunRuleCase{"RunWithErrorsEndsLikeAnyOther",
                    {E::kStartUp, E::kRunStarts, E::kRunEndsWithErrors, E::kTick}, 2, {}, true, true, false},
        RunRuleCase{"FailedStartAtStartUpLeavesTheTimerToTryAgain",
                    {E::kNextStartFails, E::kStartUp, E::kTick}, 1, {}, true, true, false},
        RunRuleCase{"FailedStartOnClickIsShownAndNothingRuns",
                    {E::kStartUp, E::kRunStarts, E::kRunEnds, E::kNextStartFails, E::kClick}, 1, {"sem thread"},
                    false, true, false},
        RunRuleCase{"FailedStartOnTickIsShownAndTheNextTickTriesAgain",
                    {E::kStartUp, E::kRunStarts, E::kRunEnds, E::kNextStartFails, E::kTick, E::kTick}, 2,
                    {"sem thread"}, true, true, false},
        RunRuleCase{"NoTickBeforeStartUp", {E::kTick}, 0, {}, false, false, false}),
    [](const ::testing::TestParamInfo<RunRuleCase>& info) { return std::string(info.param.name); });

TEST(Presenter, StartUpOrderAndWhatTheRunIsGiven) {
  ProgramHome home;
  XdgConfigHome config_home;  // the save writes the start-at-login entry
  WriteFile(home.IniPath(),
            "[DATA]\ncte_upload_xml=/xml/cte\n[WEBSERVICE]\nUrl=http://127.0.0.1:9/p/\nKey=OutraChave\n"
            "[BANCO]\nDRIVERID=SQLite\nDATABASE=reg.db\n[config]\ninciarwindows=1\n");
  FakeView view;
  FakeRunner::State runs;
  MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
  ASSERT_TRUE(presenter.StartUp());

  ASSERT_EQ(view.lines.size(), 2u);
  EXPECT_THAT(view.lines[0], ::testing::EndsWith(" - Iniciando a Aplicação."));
  EXPECT_EQ(view.lines[1], "");
  EXPECT_EQ(view.hidden_to_tray, 1);
  const auto log = home.LogLines();
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(log[0], ::testing::HasSubstr("-INFO-Class: TForm1.FormCreate-mensagem: INICIANDO APLICAÇÃO"));
  // The fields.
  EXPECT_EQ(view.shown.url, "http://127.0.0.1:9/p/");
  EXPECT_TRUE(view.shown.startWithWindows);
  ASSERT_EQ(view.shown.folders.size(), kWatchedFolders.size());
  EXPECT_EQ(view.shown.folders[2], (std::pair<std::string, std::string>{"cte_upload_xml", "/xml/cte"}));

  // The run gets the start-up URL and register, the folders and key of now.
  ASSERT_EQ(runs.started.size(), 1u);
  const RunConfig& first = runs.started[0];
  EXPECT_EQ(first.base_url, "http://127.0.0.1:9/p/");
  EXPECT_EQ(first.database.Database, "reg.db");
  EXPECT_EQ(first.upload_key, "OutraChave");
  ASSERT_EQ(first.folders.size(), kWatchedFolders.size());
  EXPECT_EQ(first.folders[2].path, "/xml/cte");
  EXPECT_EQ(first.folders[2].category, 1);

  // A save changes the folders and the URL of the next run, and says so.
  view.shown.url = "http://127.0.0.1:10/outro/";
  view.shown.folders[2].second = "/xml/cte2";
  presenter.SaveConfig();
  EXPECT_THAT(view.messages, IsEmpty());
  ASSERT_EQ(view.lines.size(), 4u);
  EXPECT_THAT(view.lines[2], ::testing::EndsWith(" - Configuração gravada."));
  EXPECT_EQ(view.lines[3], "");
  presenter.OnSyncStarted();
  presenter.OnSyncFinished(RunSummary{});
  presenter.Execute();
  ASSERT_EQ(runs.started.size(), 2u);
  EXPECT_EQ(runs.started[1].folders[2].path, "/xml/cte2");
  EXPECT_EQ(runs.started[1].base_url, "http://127.0.0.1:10/outro/");
  // What this program start remembers goes with every run, the same object.
  ASSERT_NE(runs.started[0].memory, nullptr);
  EXPECT_EQ(runs.started[1].memory, runs.started[0].memory);
  DatabaseParams = {};
  BaseUrl.clear();
}

// The window's start makes the start-at-login entry agree with a ticked
// box: after a reinstall that kept the settings, the box shows ticked and
// the entry is back, pointing at this program. An unticked box and a
// command-line run change nothing.
TEST(Presenter, StartUpRestoresTheStartAtLoginEntryOfATickedBox) {
  struct Case {
    const char* name;
    const char* flag;
    bool window;
    bool entry;
  };
  const Case cases[] = {
      {"ticked", "1", true, true},
      {"ticked_as_hex", "0x1", true, true},
      {"unticked", "0", true, false},
      {"ticked_command_line", "1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramHome home;
    XdgConfigHome config_home;
    SetStartWithWindows(false);  // Windows keeps the entry in the registry, shared by the cases
    WriteFile(home.IniPath(), std::string("[config]\ninciarwindows=") + c.flag + "\n");
    FakeView view;
    FakeRunner::State runs;
    MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
    StartUpSteps steps;
    steps.keep_start_at_login = c.window;
    EXPECT_TRUE(presenter.StartUp(steps));
    EXPECT_EQ(StartAtLoginEntryExists(), c.entry);
    if (c.entry) {
#ifdef _WIN32
      if (AutostartEntryPath().rfind("HKEY_CURRENT_USER\\", 0) == 0) {
        std::string exe = ExecutablePath();
        std::replace(exe.begin(), exe.end(), '/', '\\');
        EXPECT_EQ(RunValueData(), "\"" + exe + "\"");
      }
#else
      EXPECT_THAT(ReadFile(AutostartEntryPath()), ::testing::HasSubstr("\nExec=\"" + ExecutablePath() + "\"\n"));
#endif
    }
    EXPECT_THAT(view.messages, IsEmpty());
    SetStartWithWindows(false);
    BaseUrl.clear();
  }
}

// A failing first step (no LOG folder) is reported, and the steps after it
// still run, in the window as in the command-line modes: the fields are
// loaded (so a save cannot wipe the settings) and the first run starts.
struct StartUpFailureCase {
  const char* name;
  const char* log_classe;
};

void PrintTo(const StartUpFailureCase& c, std::ostream* os) { *os << c.name; }

class StartUpFailure : public ::testing::TestWithParam<StartUpFailureCase> {};

TEST_P(StartUpFailure, FirstLogLineCannotBeWritten) {
  const auto& c = GetParam();
  ProgramHome home;
  WriteFile(home.LogDir(), "a file where the LOG folder belongs");
  WriteFile(home.IniPath(), "[WEBSERVICE]\nUrl=http://127.0.0.1:9/\n");
  FakeView view;
  FakeRunner::State runs;
  MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
  StartUpSteps steps;
  steps.log_classe = c.log_classe;
  EXPECT_FALSE(presenter.StartUp(steps));
  ASSERT_EQ(view.start_up_errors.size(), 1u);
  EXPECT_FALSE(view.start_up_errors[0].empty());
  EXPECT_EQ(runs.started.size(), 1u);
  EXPECT_EQ(view.shown.url, "http://127.0.0.1:9/");
  EXPECT_EQ(view.hidden_to_tray, 1);
  EXPECT_TRUE(view.timer_armed);
  BaseUrl.clear();
}

INSTANTIATE_TEST_SUITE_P(Presenter, StartUpFailure,
                         ::testing::Values(StartUpFailureCase{"Window", "TForm1.FormCreate"},
                                           StartUpFailureCase{"Console", "SyncZelcora.main"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The portal URL is checked before anything is written: a refused one names
// what is wrong and leaves the settings file and the next run's URL alone.
TEST(Presenter, SaveConfigRefusesAUrlThatCannotWork) {
  struct Case {
    std::string url;
    std::string problem;  // "" when it is saved
  };
  const Case cases[] = {
      {"https://portal.zelcora.com.br/", ""},
      {"HTTP://127.0.0.1:8080/p/", ""},
      {"", ""},  // not configured
      {"ftp://portal/", "URL do painel não gravada: ela deve começar com http:// ou https://. Nada foi gravado."},
      {"portal.zelcora.com.br/", "URL do painel não gravada: ela deve começar com http:// ou https://. Nada foi gravado."},
      {"https://portal.zelcora.com.br", "URL do painel não gravada: ela deve terminar com \"/\". Nada foi gravado."},
      {"https://portal/api?x=1", "URL do painel não gravada: ela deve terminar com \"/\". Nada foi gravado."},
      {"www.portal.com", "URL do painel não gravada: ela deve começar com http:// ou https:// e terminar com \"/\". Nada foi gravado."},
      {"http:///", "URL do painel não gravada: ela deve ter o endereço do servidor depois de http://. Nada foi gravado."},
      {"https://", "URL do painel não gravada: ela deve ter o endereço do servidor depois de https://. Nada foi gravado."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(PortalUrlProblem(c.url), c.problem);
    ProgramHome home;
    XdgConfigHome config_home;
    const std::string before = "[WEBSERVICE]\nUrl=http://127.0.0.1:9/antes/\n";
    WriteFile(home.IniPath(), before);
    FakeView view;
    FakeRunner::State runs;
    MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
    ASSERT_TRUE(presenter.StartUp());
    presenter.OnSyncStarted();
    presenter.OnSyncFinished(RunSummary{});
    view.lines.clear();
    view.shown.url = c.url;
    view.shown.folders[0].second = "/xml/nova";
    presenter.SaveConfig();
    presenter.Execute();
    ASSERT_EQ(runs.started.size(), 2u);
    if (c.problem.empty()) {
      EXPECT_THAT(view.messages, IsEmpty());
      ASSERT_EQ(view.lines.size(), 2u);
      EXPECT_THAT(view.lines[0], ::testing::EndsWith(" - Configuração gravada."));
      EXPECT_EQ(runs.started[1].base_url, c.url);
      EXPECT_EQ(runs.started[1].folders[0].path, "/xml/nova");
    } else {
      EXPECT_THAT(view.messages, ElementsAre(c.problem));
      EXPECT_THAT(view.lines, IsEmpty());
      EXPECT_EQ(ReadFile(home.IniPath()), before);
      EXPECT_EQ(runs.started[1].base_url, "http://127.0.0.1:9/antes/");
      EXPECT_EQ(runs.started[1].folders[0].path, "");
    }
    BaseUrl.clear();
  }
}

// The folder buttons: a pick fills its field only; a cancelled dialog leaves
// the field as it was.
class PickingView : public FakeView {
 public:
  std::optional<std::string> PickFolder() override {
    ++dialogs;
    std::optional<std::string> answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::deque<std::optional<std::string>> answers;
  int dialogs = 0;
};

TEST(Presenter, PickFolderFillsItsFieldAndCancelKeepsIt) {
  ProgramHome home;
  PickingView view;
  FakeRunner::State runs;
  MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
  presenter.LoadConfig();
  view.shown.url = "https://portal/";
  view.answers = {"/xml/cte", std::nullopt, "/xml/cte2"};
  presenter.PickFolder("cte_upload_xml");
  presenter.PickFolder("cte_upload_xml");
  EXPECT_EQ(view.shown.folders[2], (std::pair<std::string, std::string>{"cte_upload_xml", "/xml/cte"}));
  presenter.PickFolder("cte_upload_xml");
  EXPECT_EQ(view.shown.folders[2].second, "/xml/cte2");
  EXPECT_EQ(view.dialogs, 3);
  for (size_t i = 0; i < view.shown.folders.size(); ++i) {
    if (i != 2) {
      EXPECT_EQ(view.shown.folders[i].second, "") << view.shown.folders[i].first;
    }
  }
  EXPECT_EQ(view.shown.url, "https://portal/");
  EXPECT_FALSE(Exists(home.IniPath()));  // nothing is written by picking
}

// The status (the tray's tooltip): the state, and the last run's summary
// with the time it ended.
class StatusView : public FakeView {
 public:
  void ShowStatus(const std::string& text) override { statuses.push_back(text); }
  std::vector<std::string> statuses;
};

TEST(Presenter, StatusShowsTheStateAndTheLastRun) {
  ProgramHome home;
  StatusView view;
  FakeRunner::State runs;
  MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
  presenter.StartUp();
  ASSERT_FALSE(view.statuses.empty());
  EXPECT_EQ(view.statuses.back(), "Sync - Zelcora");

  presenter.OnSyncStarted();
  EXPECT_EQ(view.statuses.back(), "Sync - Zelcora\nSincronizando…");

  RunSummary refused;
  refused.sent = 3;
  refused.refused = 2;
  refused.already_sent = 1200;
  refused.finished_at = std::time(nullptr);
  presenter.OnSyncFinished(refused);
  const std::string last = "\nÚltima rodada (" + ScreenDateTime(refused.finished_at) +
                           "): Enviados: 3 · Recusados: 2 · XML inválido: 0 · Já enviados: 1200 · Pastas com erro: 0";
  EXPECT_EQ(view.statuses.back(), "Sync - Zelcora\nAtenção: a última rodada teve problemas (veja o LOG)" + last);
  EXPECT_EQ(presenter.StatusText(), view.statuses.back());

  // During the next run the last one's summary stays in view.
  presenter.TimerTick();
  presenter.OnSyncStarted();
  EXPECT_EQ(view.statuses.back(), "Sync - Zelcora\nSincronizando…" + last);

  RunSummary clean;
  clean.already_sent = 1205;
  clean.finished_at = refused.finished_at + 30;
  presenter.OnSyncFinished(clean);
  EXPECT_EQ(view.statuses.back(), "Sync - Zelcora\nAguardando a próxima rodada\nÚltima rodada (" +
                                      ScreenDateTime(clean.finished_at) +
                                      "): Enviados: 0 · Recusados: 0 · XML inválido: 0 · Já enviados: 1205 · Pastas com erro: 0");
}

TEST(Presenter, DeleteLogsDeletesFilesReportsFailuresAndClearsTheScreen) {
  ProgramHome home;
  FakeView view;
  FakeRunner::State runs;
  MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
  WriteFile(home.LogDir() + "/01012024000000.txt", "a\r\n");
  WriteFile(home.LogDir() + "/.oculto", "b");
  // Folders are left alone.
  MakeDirs(home.LogDir() + "/sub");
  view.lines = {"linha"};
  presenter.DeleteLogs();
  EXPECT_THAT(view.messages, IsEmpty());
  EXPECT_THAT(ListDir(home.LogDir()), ElementsAre("sub"));
  EXPECT_THAT(view.lines, IsEmpty());
}

TEST(Presenter, OpenLogFolderSaysWhenItCannot) {
  ProgramHome home;
  FakeView view;
  FakeRunner::State runs;
  MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
  presenter.OpenLogFolder();
  ASSERT_EQ(view.opened.size(), 1u);
  EXPECT_EQ(view.opened[0], home.LogDir() + "/");
  EXPECT_THAT(view.messages, IsEmpty());
  view.open_works = false;
  presenter.OpenLogFolder();
  EXPECT_THAT(view.messages, ElementsAre("Não consegui abrir a pasta " + home.LogDir() + "/"));
}

// The observer's hand-over between the run's thread and the UI thread.
TEST(PresenterObserver, CallsArriveInOrderAndSyncStartedWaitsForTheUiThread) {
  ProgramHome home;
  FakeView view;
  FakeRunner::State runs;
  MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
  presenter.StartRun();
  ISyncObserver& observer = presenter.Observer();
  std::atomic<bool> started_returned{false};
  std::thread worker([&] {
    observer.SyncStarted();
    started_returned = true;
    observer.AppendLine("um");
    observer.AppendLine("dois");
    observer.SyncFinished(FailedRun());
  });
  while (view.Pending() == 0) std::this_thread::yield();
  EXPECT_FALSE(started_returned) << "returned before the UI thread handled it";
  view.Drain();  // OnSyncStarted
  worker.join();
  EXPECT_TRUE(started_returned);
  view.Drain();
  EXPECT_THAT(view.lines, ElementsAre("um", "dois"));
  EXPECT_FALSE(presenter.SyncRunning());
  EXPECT_TRUE(presenter.LastRunHadErrors());
  EXPECT_TRUE(view.timer_armed);
}

// A SyncStarted waiting for a UI thread that will not come is released: by
// the view dropping the task, or by the presenter closing. After Close
// nothing more is posted, and the run is stopped and waited for.
struct ReleaseCase {
  const char* name;
  bool by_drop;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

class SyncStartedRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(SyncStartedRelease, WorkerGoesOn) {
  ProgramHome home;
  FakeView view;
  FakeRunner::State runs;
  auto presenter = std::make_unique<MainPresenter>(view, std::make_unique<FakeRunner>(runs));
  ISyncObserver& observer = presenter->Observer();
  std::thread worker([&] { observer.SyncStarted(); });
  while (view.Pending() == 0) std::this_thread::yield();
  if (GetParam().by_drop) {
    view.Drop();
  } else {
    presenter->Close();
    EXPECT_EQ(runs.stop_requests, 1);
    EXPECT_EQ(runs.stops, 1);
  }
  worker.join();  // hangs here if the worker were left waiting
  if (!GetParam().by_drop) {
    view.Drop();
    observer.AppendLine("tarde");
    observer.SyncFinished(RunSummary{});
    EXPECT_EQ(view.Pending(), 0u);
  }
  presenter.reset();
  view.Drain();  // what was posted before the end does nothing now
  EXPECT_THAT(view.lines, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Presenter, SyncStartedRelease,
                         ::testing::Values(ReleaseCase{"ViewDropsTheHandOver", true},
                                           ReleaseCase{"PresenterCloses", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sz::test
