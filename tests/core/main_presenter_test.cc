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
#include "config/settings_file.h"
#include "core/main_presenter.h"
#include "platform/desktop.h"
#include "platform/folder_watch.h"
#include "platform/program.h"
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
  ASSERT_EQ(view.lines.size(), 5u);
  EXPECT_THAT(view.lines[2], ::testing::EndsWith(" - Configuração gravada."));
  EXPECT_THAT(view.lines[3], ::testing::EndsWith(" - Atenção: a pasta /xml/cte2 não existe (gravada assim mesmo)."));
  EXPECT_EQ(view.lines[4], "");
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

// The portal URL is tidied (blanks dropped, the final "/" added) and then
// checked before anything is written: a refused one names what is wrong and
// leaves the settings file, the fields and the next run's URL alone.
TEST(Presenter, SaveConfigTidiesTheUrlOrRefusesOneThatCannotWork) {
  struct Case {
    std::string typed;
    std::string saved;    // what is written and shown in the field
    bool slash_added;     // the confirmation says so
    std::string problem;  // "" when it is saved
  };
  const std::string no_scheme = "URL do painel não gravada: ela deve começar com http:// ou https://. Nada foi gravado.";
  const Case cases[] = {
      {"https://portal.zelcora.com.br/", "https://portal.zelcora.com.br/", false, ""},
      {"HTTP://127.0.0.1:8080/p/", "HTTP://127.0.0.1:8080/p/", false, ""},
      {"", "", false, ""},  // not configured
      {"   ", "", false, ""},
      {"  https://portal.zelcora.com.br/ \t", "https://portal.zelcora.com.br/", false, ""},
      {"https://portal.zelcora.com.br", "https://portal.zelcora.com.br/", true, ""},
      {" http://127.0.0.1:9/api ", "http://127.0.0.1:9/api/", true, ""},
      {"ftp://portal/", "", false, no_scheme},
      {"portal.zelcora.com.br/", "", false, no_scheme},
      {"www.portal.com", "", false, no_scheme},  // no "/" added to a URL that is refused anyway
      {"https://portal/api?x=1",  "", false,
       "URL do painel não gravada: ela deve terminar com \"/\" (sem ? nem #). Nada foi gravado."},
      {"https://portal/#a", "", false,
       "URL do painel não gravada: ela deve terminar com \"/\" (sem ? nem #). Nada foi gravado."},
      {"http:///", "", false, "URL do painel não gravada: ela deve ter o endereço do servidor depois de http://. Nada foi gravado."},
      {"https://", "", false,
       "URL do painel não gravada: ela deve ter o endereço do servidor depois de https://. Nada foi gravado."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    ProgramHome home;
    XdgConfigHome config_home;
    const std::string before = "[WEBSERVICE]\nUrl=http://127.0.0.1:9/antes/\n";
    WriteFile(home.IniPath(), before);
    const std::string folder = home.dir() + "/xml/nova";
    MakeDirs(folder);
    FakeView view;
    FakeRunner::State runs;
    MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
    ASSERT_TRUE(presenter.StartUp());
    presenter.OnSyncStarted();
    presenter.OnSyncFinished(RunSummary{});
    view.lines.clear();
    view.shown.url = c.typed;
    view.shown.folders[0].second = folder;
    presenter.SaveConfig();
    presenter.Execute();
    ASSERT_EQ(runs.started.size(), 2u);
    if (c.problem.empty()) {
      EXPECT_EQ(PortalUrlProblem(c.saved), "");
      EXPECT_THAT(view.messages, IsEmpty());
      std::vector<std::string> want = {" - Configuração gravada."};
      if (c.slash_added) want.push_back(" - A URL do painel não terminava com \"/\": a barra foi acrescentada.");
      ASSERT_EQ(view.lines.size(), want.size() + 1);
      for (size_t i = 0; i < want.size(); ++i) EXPECT_THAT(view.lines[i], ::testing::EndsWith(want[i]));
      EXPECT_EQ(view.lines.back(), "");
      EXPECT_EQ(view.shown.url, c.saved);
      EXPECT_EQ(SettingsFile(home.IniPath()).ReadString("WEBSERVICE", "Url"), c.saved);
      EXPECT_EQ(runs.started[1].base_url, c.saved);
      EXPECT_EQ(runs.started[1].folders[0].path, folder);
    } else {
      EXPECT_THAT(view.messages, ElementsAre(c.problem));
      EXPECT_THAT(view.lines, IsEmpty());
      EXPECT_EQ(ReadFile(home.IniPath()), before);
      // The window keeps what the user typed and picked.
      EXPECT_EQ(view.shown.url, c.typed);
      EXPECT_EQ(view.shown.folders[0].second, folder);
      EXPECT_EQ(runs.started[1].base_url, "http://127.0.0.1:9/antes/");
      EXPECT_EQ(runs.started[1].folders[0].path, "");
    }
    BaseUrl.clear();
  }
}

// A folder that does not exist (a drive not mounted yet, a typo) is saved as
// typed, with a line naming it; folders that exist and empty fields get none.
TEST(Presenter, SaveConfigWarnsOfEachMissingFolderAndSavesIt) {
  ProgramHome home;
  XdgConfigHome config_home;
  const std::string present = home.dir() + "/xml/NFe";
  MakeDirs(present);
  const std::string missing = home.dir() + "/xml/CTe";
  const std::string a_file = home.dir() + "/xml/nota.xml";
  WriteFile(a_file, "<a/>");
  FakeView view;
  FakeRunner::State runs;
  MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
  presenter.LoadConfig();
  view.shown.url = "http://127.0.0.1:9/";
  view.shown.folders[0].second = present;
  view.shown.folders[2].second = missing;
  view.shown.folders[3].second = a_file;
  presenter.SaveConfig();
  EXPECT_THAT(view.messages, IsEmpty());
  ASSERT_EQ(view.lines.size(), 4u);
  EXPECT_THAT(view.lines[0], ::testing::EndsWith(" - Configuração gravada."));
  EXPECT_THAT(view.lines[1], ::testing::EndsWith(" - Atenção: a pasta " + missing + " não existe (gravada assim mesmo)."));
  EXPECT_THAT(view.lines[2], ::testing::EndsWith(" - Atenção: a pasta " + a_file + " não existe (gravada assim mesmo)."));
  EXPECT_EQ(view.lines[3], "");
  const SettingsFile ini(home.IniPath());
  EXPECT_EQ(ini.ReadString("DATA", view.shown.folders[0].first), present);
  EXPECT_EQ(ini.ReadString("DATA", view.shown.folders[2].first), missing);
  EXPECT_EQ(ini.ReadString("DATA", view.shown.folders[3].first), a_file);
  BaseUrl.clear();
}

// The folder buttons: a pick fills its field only; a cancelled dialog leaves
// the field as it was.
class PickingView : public FakeView {
 public:
  std::optional<std::string> PickFolder(const std::string& start) override {
    ++dialogs;
    starts.push_back(start);
    std::optional<std::string> answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::deque<std::optional<std::string>> answers;
  std::vector<std::string> starts;
  int dialogs = 0;
};

TEST(Presenter, PickFolderFillsItsFieldAndCancelKeepsIt) {
  ProgramHome home;
  PickingView view;
  FakeRunner::State runs;
  MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
  presenter.LoadConfig();
  view.shown.url = "https://portal/";
  const std::string cte = home.dir() + "/xml/cte";
  MakeDirs(cte);
  view.answers = {cte, std::nullopt, "/xml/cte2", std::nullopt};
  presenter.PickFolder("cte_upload_xml");
  presenter.PickFolder("cte_upload_xml");
  EXPECT_EQ(view.shown.folders[2], (std::pair<std::string, std::string>{"cte_upload_xml", cte}));
  presenter.PickFolder("cte_upload_xml");
  EXPECT_EQ(view.shown.folders[2].second, "/xml/cte2");
  presenter.PickFolder("cte_upload_xml");
  EXPECT_EQ(view.dialogs, 4);
  // The dialog opens at the field's folder; at the home folder when the
  // field is empty or names no folder.
  const std::string home_folder = platform::HomeFolder();
  EXPECT_THAT(view.starts, ElementsAre(home_folder, cte, cte, home_folder));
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

// The system's notification: each problem once per program start, its end
// once, and nothing for a run that has nothing new to say.
class NotifyingView : public FakeView {
 public:
  void ShowNotification(const std::string& title, const std::string& text) override {
    notifications.push_back({title, text});
  }
  std::vector<Notification> notifications;
};

struct RunEnd {
  const char* what;  // the step, for the trace
  std::time_t at;    // seconds after the first run
  std::vector<RunProblem> problems;
  size_t sent = 0;
  size_t already_sent = 0;
  bool walked = true;
  std::optional<Notification> said;  // what the end of this run tells the user
};

void PlayRuns(const std::vector<RunEnd>& runs) {
  ProgramHome home;
  NotifyingView view;
  FakeRunner::State started;
  MainPresenter presenter(view, std::make_unique<FakeRunner>(started));
  const std::time_t t0 = 1800000000;
  for (const RunEnd& run : runs) {
    SCOPED_TRACE(run.what);
    RunSummary summary;
    summary.problems = run.problems;
    for (const RunProblem& p : run.problems) summary.refused += p.kind == ProblemKind::kRefused;
    summary.sent = run.sent;
    summary.already_sent = run.already_sent;
    summary.folders_walked = run.walked;
    summary.finished_at = t0 + run.at;
    view.notifications.clear();
    presenter.OnSyncStarted();
    presenter.OnSyncFinished(summary);
    if (run.said) {
      ASSERT_EQ(view.notifications.size(), 1u);
      EXPECT_EQ(view.notifications[0].title, run.said->title);
      EXPECT_EQ(view.notifications[0].text, run.said->text);
    } else {
      EXPECT_THAT(view.notifications, IsEmpty());
    }
  }
}

const char kProblemTitle[] = "Sync - Zelcora: problema nas entregas";
const char kOverTitle[] = "Sync - Zelcora: problema resolvido";
const RunProblem kRefusedA{ProblemKind::kRefused, "/xml/NFe/a.xml", "HTTP 200: Chave de acesso duplicada"};
const RunProblem kRefusedB{ProblemKind::kRefused, "/xml/NFe/b.xml", "HTTP 200: 539"};
const RunProblem kFolderF{ProblemKind::kFolder, "/xml/CTe", "a pasta não existe"};
const RunProblem kUnreachable{ProblemKind::kPortalUnreachable, "", "Couldn't connect to server"};
const RunProblem kRegisterDown{ProblemKind::kRegister, "", "database is locked"};

TEST(PresenterNotifications, EachProblemOnceAndItsEndOnce) {
  const std::string refused_a = "Documento recusado pelo portal: /xml/NFe/a.xml (HTTP 200: Chave de acesso duplicada)";
  const std::string folder_f = "Erro na pasta /xml/CTe: a pasta não existe";
  PlayRuns({
      {"two new problems in one balloon", 0, {kRefusedA, kFolderF}, 0, 0, true,
       Notification{kProblemTitle, refused_a + "\n" + folder_f}},
      {"the same problems again: nothing", 30, {kRefusedA, kFolderF}},
      {"a new refusal beside the known one", 60, {kRefusedA, kRefusedB, kFolderF}, 0, 0, true,
       Notification{kProblemTitle, "Documento recusado pelo portal: /xml/NFe/b.xml (HTTP 200: 539)"}},
      {"a skipped run meets nothing but ends nothing", 90, {}, 0, 0, false},
      {"the folder mended, b accepted: both over, a still refused",
       120, {kRefusedA}, 1, 0, true,
       Notification{kOverTitle, "Resolvido: recusa do documento /xml/NFe/b.xml\nResolvido: erro na pasta /xml/CTe"}},
      {"the portal out of reach hides the refusal: not over, and too short to tell", 150, {kUnreachable}},
      {"still out of reach after 4 minutes", 390, {kUnreachable}},
      {"out of reach for 5 minutes: told", 450, {kUnreachable}, 0, 0, true,
       Notification{kProblemTitle,
                    "O portal não responde há mais de 5 minutos; os documentos aguardam: Couldn't connect to server"}},
      {"a run that sent nothing: a is gone, the portal is not shown back", 480, {}, 0, 0, true,
       Notification{kOverTitle, "Resolvido: recusa do documento /xml/NFe/a.xml"}},
      {"the portal answered an upload", 510, {}, 2, 0, true,
       Notification{kOverTitle, "Resolvido: o portal voltou a responder"}},
      {"a problem said over is not told again in this start", 540, {kRefusedA, kFolderF}},
      {"nor said over again", 570, {}, 1},
  });
}

TEST(PresenterNotifications, AShortOutageStartsTheWaitAfresh) {
  PlayRuns({
      {"out of reach", 0, {kUnreachable}},
      {"back: an upload answered", 240, {}, 1},
      {"out of reach again", 270, {kUnreachable}},
      {"4 minutes into the second outage", 510, {kUnreachable}},
      {"5 minutes into it", 570, {kUnreachable}, 0, 0, true,
       Notification{kProblemTitle,
                    "O portal não responde há mais de 5 minutos; os documentos aguardam: Couldn't connect to server"}},
  });
}

TEST(PresenterNotifications, TheRegisterIsBackOnlyWhenItWasUsed) {
  PlayRuns({
      {"the register fails", 0, {kRegisterDown}, 0, 0, true,
       Notification{kProblemTitle, "Erro no registro dos documentos enviados: database is locked"}},
      {"a run that met no document", 30, {}},
      {"a document found delivered", 60, {}, 0, 1, true, Notification{kOverTitle, "Resolvido: o registro voltou a funcionar"}},
  });
}

TEST(PresenterNotifications, ManyProblemsMakeOneBalloonOfThreeLines) {
  std::vector<RunProblem> five;
  std::string text;
  for (int i = 1; i <= 5; ++i) {
    five.push_back({ProblemKind::kFolder, "/xml/" + std::to_string(i), "a pasta não existe"});
    if (i <= 3) text += (i > 1 ? "\n" : "") + std::string("Erro na pasta /xml/") + std::to_string(i) + ": a pasta não existe";
  }
  PlayRuns({{"five folders", 0, five, 0, 0, true,
             Notification{kProblemTitle, text + "\n… e mais 2 (veja a janela e o LOG)"}}});
}

// The first start, with nothing configured, keeps the window out of the tray
// and says what to do; any folder or URL makes it a normal start.
TEST(Presenter, FirstStartWithNothingConfiguredShowsTheWindowAndSaysWhatToDo) {
  struct Case {
    const char* name;
    const char* ini;  // nullptr: no settings file
    bool first_start;
  };
  const Case cases[] = {
      {"no settings file", nullptr, true},
      {"the first-run defaults: register only", "[BANCO]\nDRIVERID=SQLite\nDATABASE=synczelcora.db\n[WEBSERVICE]\nUrl=\n", true},
      {"a URL of blanks", "[WEBSERVICE]\nUrl=   \n", true},
      {"a URL", "[WEBSERVICE]\nUrl=http://127.0.0.1:9/\n", false},
      {"one folder", "[DATA]\nmdfe_upload_xml=/xml/mdfe\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramHome home;
    if (c.ini) WriteFile(home.IniPath(), c.ini);
    FakeView view;
    FakeRunner::State runs;
    MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
    EXPECT_TRUE(presenter.StartUp());
    EXPECT_EQ(presenter.FirstStart(), c.first_start);
    EXPECT_EQ(view.hidden_to_tray, c.first_start ? 0 : 1);
    EXPECT_EQ(runs.started.size(), 1u);  // the first run starts all the same
    if (c.first_start) {
      ASSERT_EQ(view.lines.size(), 4u);
      EXPECT_THAT(view.lines[2], ::testing::EndsWith(
                                     " - Bem-vindo! Para começar: escolha as pastas dos XML nas abas de \"Caminhos\" "
                                     "(botão de pasta ao lado de cada campo), digite o endereço do portal em \"URL do "
                                     "painel Zelcora\" e clique em \"Gravar Config.\"."));
      EXPECT_EQ(view.lines[3], "");
    } else {
      EXPECT_EQ(view.lines.size(), 2u);
    }
    BaseUrl.clear();
    DatabaseParams = {};
  }
  // The command-line modes have no fields to fill: no such line.
  ProgramHome home;
  FakeView view;
  FakeRunner::State runs;
  MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
  StartUpSteps console;
  console.window = false;
  EXPECT_TRUE(presenter.StartUp(console));
  EXPECT_FALSE(presenter.FirstStart());
  EXPECT_EQ(view.lines.size(), 2u);
  BaseUrl.clear();
}

TEST(Presenter, DeleteLogsDeletesFilesReportsFailuresAndClearsTheScreen) {
  ProgramHome home;
  FakeView view;
  FakeRunner::State runs;
  MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
  WriteFile(home.LogDir() + "/01012024000000.txt", "a\r\n");
  WriteFile(home.LogDir() + "/31122099235959.txt", "a\r\n");
  // Only the program's own log files go: other files and folders stay.
  WriteFile(home.LogDir() + "/.oculto", "b");
  WriteFile(home.LogDir() + "/notas.txt", "c");
  MakeDirs(home.LogDir() + "/sub");
  view.lines = {"linha"};
  presenter.DeleteLogs();
  EXPECT_THAT(view.messages, IsEmpty());
  EXPECT_THAT(ListDir(home.LogDir()), ElementsAre(".oculto", "notas.txt", "sub"));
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

// A change in a watched folder starts a run at once, or, during a run, the
// next one right after it; that run looks at the changed path. A single
// run (--once) walks everything.
TEST(PresenterWatch, AChangeStartsARunAfterTheOneInProgress) {
  if (!platform::UntrustedWatchReason(".").empty()) {
    GTEST_SKIP() << "this system reports no folder changes: " << platform::UntrustedWatchReason(".");
  }
  for (bool once : {false, true}) {
    ProgramHome home;
    const std::string folder = home.dir() + "/cte";
    MakeDirs(folder);
    WriteFile(home.IniPath(), "[DATA]\ncte_upload_xml=" + folder + "\n[WEBSERVICE]\nUrl=http://127.0.0.1:9/\n");
    FakeView view;
    FakeRunner::State runs;
    MainPresenter presenter(view, std::make_unique<FakeRunner>(runs));
    StartUpSteps steps;
    steps.watch_folders = !once;
    presenter.StartUp(steps);
    ASSERT_EQ(runs.started.size(), 1u);
    EXPECT_FALSE(runs.started[0].folders[2].changed.has_value()) << "the first run walks everything";
    if (once) continue;
    presenter.OnSyncStarted();
    WriteFile(folder + "/a.xml", SampleXml(1));
    // The watcher hands the change to the UI thread (a long limit only
    // keeps a broken watch from hanging the suite).
    for (int i = 0; i < 2000 && view.Pending() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    view.Drain();
    EXPECT_EQ(runs.started.size(), 1u) << "a run in progress finishes first";
    RunSummary done;
    done.folders_walked = true;
    presenter.OnSyncFinished(done);
    ASSERT_EQ(runs.started.size(), 2u) << "the change's run starts right after";
    ASSERT_TRUE(runs.started[1].folders[2].changed.has_value());
    EXPECT_THAT(*runs.started[1].folders[2].changed, ElementsAre(folder + "/a.xml"));
  }
}

}  // namespace
}  // namespace sz::test
