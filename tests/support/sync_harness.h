// Whole-run test harness: a program home in a temp folder, a real register
// file, the test portal, and a worker run on the test's own thread with an
// observer that records what the window would have shown.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_portal.h"
#include "sync/processa.h"
#include "sync/sync_observer.h"

namespace sz::test {

class RecordingObserver : public ISyncObserver {
 public:
  void SyncStarted() override;
  void AppendLine(const std::string& line) override;
  void SyncFinished(const RunSummary& summary) override;

  std::vector<std::string> Lines() const;
  // The summary SyncFinished carried, and how often it was called.
  RunSummary Finished() const;
  int finished() const;
  void Clear();
  int started() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  int started_ = 0;
  int finished_ = 0;
  RunSummary summary_;
};

struct RegisterRow {
  std::string path;
  std::string hash;
  bool operator==(const RegisterRow&) const = default;
};

// SHA-1 of `content` as 40 upper-case hex digits.
std::string Sha1Hex(const std::string& content);

// Where a harness's register lives when it is not the SQLite file.
class RegisterStore {
 public:
  virtual ~RegisterStore() = default;
  virtual std::vector<RegisterRow> Rows() const = 0;
  virtual void Exec(const std::string& sql) const = 0;
};

class SyncHarness {
 public:
  // Creates the register with the table arquivos, points BANCO at it and
  // BaseUrl at the test portal.
  SyncHarness();
  ~SyncHarness();

  ProgramHome& home() { return home_; }
  TestPortal& portal() { return portal_; }
  const std::string& RegisterPath() const { return register_path_; }

  // Writes DATA/<key> = folder in the settings file.
  void SetFolder(const std::string& key, const std::string& folder);
  // A folder under the program home, created empty.
  std::string NewFolder(const std::string& name);

  // One run as the timer starts it, on this thread. Returns the screen lines
  // of this run only; had_errors tells whether any folder ended in an error.
  // Runs of one harness belong to one program start (they share what it
  // remembers between runs) until NewProgramStart.
  std::vector<std::string> Run(bool* had_errors = nullptr);
  // Called with each Run's configuration before the run starts (a starter
  // that narrows what the run looks at).
  void SetBeforeRun(std::function<void(RunConfig&)> before_run) { before_run_ = std::move(before_run); }
  // The next Run behaves as the first run after the program started again.
  void NewProgramStart() { memory_ = std::make_shared<SyncMemory>(); }
  // What this program start remembers between runs.
  SyncMemory& memory() { return *memory_; }

  // The time-outs and cache granularity of the runs (tests shorten them).
  RunTuning& tuning() { return tuning_; }
  // The file system, clock, log and cache the runs get (empty: the real ones).
  RunSurroundings& surroundings() { return surroundings_; }
  // The configuration the next Run gets: the folders and the key from the
  // settings file, the URL and register settings from BaseUrl and
  // DatabaseParams, as the program loads them at start-up, and what this
  // program start remembers.
  RunConfig NextRunConfig() const;

  // What the last Run did (files checked, cache hits, uploads), and its
  // summary.
  const RunStats& LastStats() const { return last_stats_; }
  const RunSummary& LastSummary() const { return last_summary_; }

  // Moves the register elsewhere: BANCO is rewritten by the caller, who then
  // calls LoadDatabaseParams; Rows and RegisterExec go to `store`.
  void UseRegister(std::unique_ptr<RegisterStore> store) { store_ = std::move(store); }

  std::vector<RegisterRow> Rows() const;
  // Runs one SQL statement on the register, as another program would.
  void RegisterExec(const std::string& sql) const;
  // Log lines whose message part contains `needle`.
  std::vector<std::string> LogLinesWith(const std::string& needle) const;

 private:
  ProgramHome home_;
  TestPortal portal_;
  std::string register_path_;
  RunStats last_stats_;
  RunTuning tuning_;
  RunSurroundings surroundings_;
  RunSummary last_summary_;
  std::shared_ptr<SyncMemory> memory_ = std::make_shared<SyncMemory>();
  std::unique_ptr<RegisterStore> store_;
  std::function<void(RunConfig&)> before_run_;
};

// The "message" part of a log line (after "-mensagem: "), or "" if malformed.
std::string LogMessage(const std::string& line);

}  // namespace sz::test
