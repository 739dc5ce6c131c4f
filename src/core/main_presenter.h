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
#include "sync/run_config.h"
#include "sync/runner.h"
#include "sync/sync_observer.h"

namespace sz {

// How a front-end's start-up reports itself.
struct StartUpSteps {
  // The first log line (its first call creates the log writer).
  std::string log_classe = "TForm1.FormCreate";
  std::string log_message = "INICIANDO APLICAÇÃO";
  // The window's start makes the start-at-login entry agree with the
  // setting (see KeepStartAtLogin); a command-line run leaves it alone.
  bool keep_start_at_login = true;
};

// Why `url` cannot be saved as the portal's base URL, in words for the user,
// or "" when it can: an http:// or https:// URL with a server, ending in "/"
// (routes are appended to it). An empty URL is "not configured" and can be
// saved. The message never repeats the URL (it may carry a password).
std::string PortalUrlProblem(const std::string& url);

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
  // HideToTray, the register settings, LoadConfig, KeepStartAtLogin (when
  // the steps ask for it), Execute. A step that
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
  // "Apagar LOG": deletes every file of the LOG folder (a message for each
  // one that cannot be deleted), then empties the on-screen log.
  void DeleteLogs();
  // "LOG.TXT": opens the LOG folder.
  void OpenLogFolder();
  // "Gravar Config.": the fields into the settings file, and the start at
  // login. A portal URL that PortalUrlProblem refuses is reported and nothing
  // is written. Once written, the URL is the one the next run uses, and a
  // screen line confirms it.
  void SaveConfig();
  // A folder button: the folder the user picks goes into the field of the
  // DATA key `key`; a cancelled dialog leaves the field as it was.
  void PickFolder(const std::string& key);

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

  // Tests shorten the run's time-outs.
  void SetTuning(const RunTuning& tuning) { tuning_ = tuning; }

 private:
  class RunObserver;
  // Runs `action`; an error becomes a message.
  template <typename F>
  void Guarded(F&& action);

  MainView& view_;
  // Declared before the runner, so it outlives the run's thread.
  std::unique_ptr<RunObserver> observer_;
  std::unique_ptr<RunStarter> runner_;
  RunTuning tuning_;
  bool sync_running_ = false;
  RunSummary last_summary_;
  bool run_shown_ = false;  // between OnSyncStarted and OnSyncFinished
  // What this program start remembers from one run to the next.
  std::shared_ptr<SyncMemory> memory_ = std::make_shared<SyncMemory>();
  bool closed_ = false;
  // Shared with every task posted to the view: false once the presenter is
  // gone, so a task the view still runs afterwards does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sz
