// The program's behaviour behind every front-end: the start-up sequence, the
// rules for when runs happen, the configuration, the logs. A view (MainView)
// only shows and forwards; the rules live here once, so the window, the
// command-line modes and the Win32 window cannot drift apart.
//
// Run rules: a run at start-up; "Executar Sync." starts one unless one is in
// progress (then the message "Já está executando."); the timer ticks every
// 30 s and a tick starts a run unless one is in progress; a run switches the
// timer off at its start and on at its end, so the next timed run begins 30 s
// after the previous one ended. SyncRunning is true from StartRun until the
// run's end was handled, and is touched on the UI thread only.
//
// Everything here runs on the UI thread, except Observer(), whose calls come
// from the run's thread and reach the presenter through MainView::Post.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "config/save_config.h"
#include "core/main_view.h"
#include "core/problem_notices.h"
#include "sync/change_watch.h"
#include "sync/run_config.h"
#include "sync/runner.h"
#include "sync/sync_observer.h"

namespace sz {

// How a front-end's start-up reports itself.
struct StartUpSteps {
  // The first log line (its first call creates the log writer).
  std::string log_classe = "TForm1.FormCreate";
  std::string log_message = "INICIANDO APLICAÇÃO";
  // A window, whose first start with nothing configured shows itself with
  // what to do; a console has no fields to fill and goes on as usual.
  bool window = true;
  // The window's start makes the start-at-login entry agree with the
  // setting (see KeepStartAtLogin); a command-line run leaves it alone.
  bool keep_start_at_login = true;
  // The long-lived program learns changes in its folders from the system
  // (unless config/Observar is 0): a change starts a run at once, and a
  // timed run looks only at what changed (ChangeWatcher). A single run
  // walks everything.
  bool watch_folders = true;
};

// Why `url` cannot be saved as the portal's base URL, in words for the user,
// or "" when it can: an http:// or https:// URL with a server, ending in "/"
// (routes are appended to it). An empty URL is "not configured" and can be
// saved. The message never repeats the URL (it may carry a password).
std::string PortalUrlProblem(const std::string& url);

// The portal URL as typed, made ready to save: blanks around it dropped, and
// the final "/" added when it lacks one (unless it has a query or fragment,
// where a "/" at the end would be wrong: PortalUrlProblem then refuses it).
struct TypedPortalUrl {
  std::string url;
  bool slash_added = false;
};
TypedPortalUrl TidyPortalUrl(const std::string& typed);

// The screen line of a start with nothing configured (no folder, no URL).
inline constexpr char kFirstStartLine[] =
    "Bem-vindo! Para começar: escolha as pastas dos XML nas abas de \"Caminhos\" (botão de pasta ao lado de cada "
    "campo), digite o endereço do portal em \"URL do painel Zelcora\" e clique em \"Gravar Config.\".";

class MainPresenter {
 public:
  static constexpr std::chrono::milliseconds kRunInterval{30000};

  // `runner` defaults to a SyncRunner; tests pass a fake. The view must
  // outlive the presenter.
  explicit MainPresenter(MainView& view, std::unique_ptr<RunStarter> runner = std::make_unique<SyncRunner>());
  // Close().
  ~MainPresenter();
  MainPresenter(const MainPresenter&) = delete;
  MainPresenter& operator=(const MainPresenter&) = delete;

  // Arms the timer, then: the first log line, the start-up screen lines,
  // HideToTray (or, when nothing is configured yet, the first start's line
  // instead: see FirstStart), the register settings, LoadConfig,
  // KeepStartAtLogin (when the steps ask for it), Execute. A step that
  // fails is reported (ShowStartUpError) and the next steps still run, so a
  // LOG folder that cannot be made leaves the fields loaded and the run
  // started (the run reports the LOG folder itself). True when every step
  // succeeded.
  bool StartUp(const StartUpSteps& steps = {});

  // The settings file into the fields; the portal URL into BaseUrl.
  void LoadConfig();
  // With config/inciarwindows on, creates the start-at-login entry for this
  // program when it is missing (after a reinstall that kept the settings the
  // box would show ticked with no entry). An entry that cannot be made is a
  // screen line and an ERRO line, not a stop; an unticked box changes
  // nothing here (unticking removes the entry when it is saved).
  void KeepStartAtLogin();
  // "Executar Sync.".
  void Execute();
  // Starts a run now; throws when it cannot (SyncRunning stays false).
  void StartRun();
  // One tick of the run timer.
  void TimerTick();
  // "Apagar LOG": deletes the program's log files in the LOG folder (see
  // LogFilesIn; a message for each one that cannot be deleted), then
  // empties the on-screen log.
  void DeleteLogs();
  // "LOG.TXT": opens the LOG folder.
  void OpenLogFolder();
  // "Gravar Config.": the fields into the settings file, and the start at
  // login. The URL is tidied first (TidyPortalUrl; the field shows what is
  // saved); one that PortalUrlProblem still refuses is reported and nothing
  // is written, the fields keeping what the user typed. Once written, the
  // URL is the one the next run uses, and a screen line confirms it, with a
  // line for the "/" added and one for each folder that does not exist
  // (saved all the same: it may be a drive not mounted yet).
  void SaveConfig();
  // A folder button: the dialog opens at the field's folder (or the user's
  // home folder when the field is empty or names no folder); the folder the
  // user picks goes into the field of the DATA key `key`; a cancelled dialog
  // leaves the field as it was.
  void PickFolder(const std::string& key);

  // Changes the watcher saw in the folders: a run now, or right after the
  // one in progress.
  void ChangesSeen();

  // Whether this start found nothing configured (no folder, no URL): the
  // window then shows itself with kFirstStartLine instead of going to the
  // tray. Set by StartUp.
  bool FirstStart() const { return first_start_; }

  // The text ShowStatus gets: the program's name, then "Sincronizando…"
  // during a run, else whether the last run went well, then the last run's
  // time and summary once there was one.
  std::string StatusText() const;

  // The run's notifications, once on the UI thread.
  void OnSyncStarted();
  void OnSyncFinished(const RunSummary& summary);

  // The program is closing: a run in progress is asked to stop (an upload in
  // flight is aborted) and waited for; its notifications from now on are
  // dropped. Idempotent.
  void Close();

  bool SyncRunning() const { return sync_running_; }
  // Whether the last run that ended had a folder end in an error (or could
  // not use the program's own files).
  bool LastRunHadErrors() const { return last_summary_.failed_folders > 0 || last_summary_.local_problem; }
  // What the last run that ended did; all zero before the first one ended.
  const RunSummary& LastSummary() const { return last_summary_; }

  // What the run reports to: hands each call to the UI thread. SyncStarted
  // returns once OnSyncStarted ran there, or at once when the presenter is
  // closing or the view dropped the hand-over. Meant for the runner's run:
  // any caller's last call must return before the presenter is destroyed.
  ISyncObserver& Observer();

 private:
  class RunObserver;
  // Runs `action`; an error becomes a message.
  template <typename F>
  void Guarded(F&& action);
  // The start-up step that sends the window to the tray, or keeps it out
  // on a first start.
  void HideToTrayOrWelcome();
  // Tells the user, through the system's notification, what the run's end
  // has to say about its problems (ProblemNotices).
  void NotifyProblems(const RunSummary& summary);

  // Sets up or drops the watcher as the settings say, and lets it decide
  // what the run looks at.
  void PrepareWatch(const SettingsFile& settings, RunConfig& config);

  MainView& view_;
  // Declared before the runner, so it outlives the run's thread.
  std::unique_ptr<RunObserver> observer_;
  std::unique_ptr<RunStarter> runner_;
  bool sync_running_ = false;
  RunSummary last_summary_;
  bool run_shown_ = false;  // between OnSyncStarted and OnSyncFinished
  // What this program start remembers from one run to the next.
  std::shared_ptr<SyncMemory> memory_ = std::make_shared<SyncMemory>();
  bool closed_ = false;
  bool first_start_ = false;
  bool watch_folders_ = false;  // set by StartUp
  std::unique_ptr<ChangeWatcher> watcher_;
  bool run_again_ = false;  // changes came during the run in progress
  ProblemNotices notices_;
  // Shared with every task posted to the view: false once the presenter is
  // gone, so a task the view still runs afterwards does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sz
