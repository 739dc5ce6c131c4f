// Register faults: each is injected into a whole run, then taken away for a
// clean run. The register fails before an upload (nothing sent) or after the
// portal accepted (the document is offered again: a duplicate at the portal
// is acceptable, a lost document is not).
#include <sqlite3.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>

#include "faults/fault_cases.h"
#include "sync/register.h"

namespace sz::test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

// A connection of another program, kept open for a test.
class OtherProgram {
 public:
  explicit OtherProgram(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open register");
  }
  ~OtherProgram() { sqlite3_close(db_); }
  void Exec(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    if (rc != SQLITE_OK) throw std::runtime_error(msg);
  }

 private:
  sqlite3* db_ = nullptr;
};

void NewRegister(const std::string& path) {
  std::remove(path.c_str());
  OtherProgram(path).Exec("create table arquivos (path text, hash text)");
}

enum class When { kBeforeUpload, kAfterAcceptance };

struct Case {
  const char* name;
  // Puts the fault in place; may script the portal. The returned object
  // holds the fault for the faulty run.
  std::function<std::shared_ptr<void>(FaultHarness&, TwoFolders&)> inject;
  // Takes the fault away.
  std::function<void(FaultHarness&)> repair;
  When when;
  const char* error;  // in the screen line of each failing folder
  bool unprivileged = false;
  bool nfe_only = false;  // the fault hits the NF-e document only
  const char* unavailable = nullptr;  // why this system cannot have the fault, or nullptr
};

#ifdef _WIN32
constexpr const char* kHeldOpen = "Windows refuses to delete or replace a file SQLite holds open";
#else
constexpr const char* kHeldOpen = nullptr;
#endif

TEST(RegisterFaults, FaultyRunThenCleanRun) {
  const Case cases[] = {
      {"locked_by_an_exclusive_transaction",
       [](FaultHarness& h, TwoFolders&) -> std::shared_ptr<void> {
         auto other = std::make_shared<OtherProgram>(h.RegisterPath());
         other->Exec("begin exclusive; insert into arquivos values ('x', 'y')");
         return other;
       },
       [](FaultHarness& h) { h.RegisterExec("delete from arquivos where path = 'x'"); }, When::kBeforeUpload,
       "Register: database is locked"},
      {"locked_by_a_pending_write",  // readers go on, the insert waits and gives up
       [](FaultHarness& h, TwoFolders&) -> std::shared_ptr<void> {
         auto other = std::make_shared<OtherProgram>(h.RegisterPath());
         other->Exec("begin immediate; insert into arquivos values ('x', 'y')");
         return other;
       },
       [](FaultHarness& h) { h.RegisterExec("delete from arquivos where path = 'x'"); }, When::kAfterAcceptance,
       "Register: database is locked"},
      {"missing_table",
       [](FaultHarness& h, TwoFolders&) -> std::shared_ptr<void> {
         h.RegisterExec("drop table arquivos");
         return nullptr;
       },
       [](FaultHarness& h) { h.RegisterExec("create table arquivos (path text, hash text)"); }, When::kBeforeUpload,
       "no such table: arquivos"},
      {"not_a_database_file",
       [](FaultHarness& h, TwoFolders&) -> std::shared_ptr<void> {
         std::string junk;
         for (int i = 0; i < 200; ++i) junk += "this is not a database\n";
         WriteFile(h.RegisterPath(), junk);
         return nullptr;
       },
       [](FaultHarness& h) { NewRegister(h.RegisterPath()); }, When::kBeforeUpload, "file is not a database"},
      {"deleted_while_the_run_uploads",
       [](FaultHarness& h, TwoFolders&) -> std::shared_ptr<void> {
         h.Script([&h, done = std::make_shared<bool>(false)](const ReceivedRequest&) {
           if (!*done) std::remove(h.RegisterPath().c_str());
           *done = true;
           return PortalReply{};
         });
         return nullptr;
       },
       [](FaultHarness& h) {
         h.Script(nullptr);
         NewRegister(h.RegisterPath());
       },
       When::kAfterAcceptance, "was removed or replaced while in use", false, false, kHeldOpen},
      {"insert_fails_after_acceptance",
       [](FaultHarness& h, TwoFolders& f) -> std::shared_ptr<void> {
         h.RegisterExec("create trigger refuse before insert on arquivos when new.hash = '" + f.sent_a.second +
                        "' begin select raise(abort, 'disk I/O error'); end");
         return nullptr;
       },
       [](FaultHarness& h) { h.RegisterExec("drop trigger refuse"); }, When::kAfterAcceptance,
       "Register: disk I/O error", false, /*nfe_only=*/true},
  };
  const std::string unprivileged = UnprivilegedRunUnavailable();
  std::string skipped;  // cases this system cannot make, each with why
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = c.unavailable ? c.unavailable : c.unprivileged ? unprivileged : "";
    if (!why.empty()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.name + " (" + why + ")";
      continue;
    }
    FaultHarness h;
    TwoFolders f(h);
    auto fault = c.inject(h, f);

    RunOutcome faulty = h.Step(c.unprivileged);
    EXPECT_TRUE(faulty.had_errors);
    // Each folder reports its own error.
    const size_t failing = c.nfe_only ? 1 : 2;
    EXPECT_EQ(faulty.ErrorLines(), failing) << Join(faulty.screen);
    ASSERT_FALSE(faulty.screen.empty());
    EXPECT_THAT(faulty.screen[0], HasSubstr(c.error));
    EXPECT_EQ(faulty.LogCount("ERRO: "), failing) << Join(faulty.log);
    EXPECT_EQ(faulty.Recorded(), c.nfe_only ? std::set<RouteHash>{f.sent_b} : std::set<RouteHash>{});
    EXPECT_EQ(faulty.LogCount("ENVIADO."), 2 - failing);
    if (c.when == When::kBeforeUpload) {
      EXPECT_TRUE(faulty.uploads.empty());
    } else {
      EXPECT_FALSE(faulty.uploads.empty());
    }
    fault.reset();
    c.repair(h);

    RunOutcome clean = h.Step();
    if (c.nfe_only) {
      EXPECT_THAT(clean.Sent(), UnorderedElementsAre(f.sent_a));
    } else {
      EXPECT_THAT(clean.Sent(), UnorderedElementsAre(f.sent_a, f.sent_b));
    }
    ExpectCleanRun(clean, {f.sent_a, f.sent_b});
  }
  if (!skipped.empty()) GTEST_SKIP() << "not run: " << skipped;
}

// The register replaced by another file while the run uploads: the insert
// into the old, replaced file is noticed; the folders after it use the new
// file.
TEST(RegisterFaults, ReplacedWhileTheRunUploads) {
  if (kHeldOpen) GTEST_SKIP() << "not run, " << kHeldOpen;
  FaultHarness h;
  TwoFolders f(h);
  const std::string fresh = h.home().dir() + "/fresh.db";
  NewRegister(fresh);
  h.Script([&, done = false](const ReceivedRequest&) mutable {
    if (!done) std::rename(fresh.c_str(), h.RegisterPath().c_str());
    done = true;
    return PortalReply{};
  });

  RunOutcome faulty = h.Step();
  ASSERT_FALSE(faulty.screen.empty());
  EXPECT_THAT(faulty.screen[0], HasSubstr("was removed or replaced while in use"));
  EXPECT_EQ(faulty.ErrorLines(), 1u) << Join(faulty.screen);
  EXPECT_EQ(faulty.Recorded(), (std::set<RouteHash>{f.sent_b}));

  h.Script(nullptr);
  RunOutcome clean = h.Step();
  EXPECT_THAT(clean.Sent(), UnorderedElementsAre(f.sent_a));
  ExpectCleanRun(clean, {f.sent_a, f.sent_b});
}

// A lock held for a moment is waited for: the run records everything.
TEST(RegisterFaults, ShortLockIsWaitedFor) {
  FaultHarness h;
  RunTuning tuning;
  tuning.register_busy_timeout_ms = kRegisterBusyTimeoutMs;  // the product's
  h.tuning() = tuning;
  TwoFolders f(h);
  OtherProgram other(h.RegisterPath());
  other.Exec("begin immediate");
  std::future<void> release;
  h.Script([&](const ReceivedRequest&) {
    // The run inserts right after this answer; the lock goes a little later.
    if (!release.valid()) {
      release = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other.Exec("commit");
      });
    }
    return PortalReply{};
  });

  RunOutcome run = h.Step();
  release.wait();
  ExpectCleanRun(run, {f.sent_a, f.sent_b});
}


// What another copy of the program saw of its run.
struct OtherCopy {
  std::vector<std::string> screen;
  bool had_errors = false;
  bool clean = true;
};

// One run of another installation whose register is `database`, while this
// one's run is in progress: in another process where there is fork. Under
// AddressSanitizer it runs in this process, as on Windows: a child forked
// while the uploads' threads allocate may find the sanitizer's allocator
// locked for ever (GCC 12's runtime takes no lock around fork). The run lock
// it meets is as much another's there: it is taken through an open file of
// its own.
OtherCopy RunOtherInstallation(FaultHarness& h, const std::string& database) {
  OtherCopy out;
  auto adjust = [database](RunConfig& config) { config.database.Database = database; };
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__)
  RecordingObserver observer;
  RunConfig config = h.NextRunConfig();
  config.memory = std::make_shared<SyncMemory>();
  adjust(config);
  TProcessa worker(observer, std::move(config));
  worker.Execute();
  out.screen = observer.Lines();
  out.had_errors = worker.HadErrors();
  out.clean = worker.Summary().Clean();
#else
  out.screen = h.RunInChild(&out.had_errors, /*unprivileged=*/false, adjust, &out.clean);
#endif
  return out;
}

// Two installations whose register is one file under two names (a symbolic
// link, a hard link, a link to its folder, or the same name) share one run
// lock: while one delivers, the other's run is skipped, and nothing is sent
// twice.
TEST(RegisterFaults, EveryNameOfTheRegisterSharesOneRunLock) {
  struct NameCase {
    const char* name;
    // Makes the second installation's name of the register; returns its
    // DATABASE, relative to the program's folder as the settings write it.
    std::function<std::string(FaultHarness&)> other_name;
    const char* unavailable;
  };
  const NameCase cases[] = {
      {"same_name", [](FaultHarness& h) { return U8Path(h.RegisterPath()).filename().string(); }, nullptr},
      {"symbolic_link",
       [](FaultHarness& h) {
         fs::create_symlink(U8Path(h.RegisterPath()), U8Path(h.home().dir() + "/other/synczelcora.db"));
         return std::string("other/synczelcora.db");
       },
#ifdef _WIN32
       "symbolic links need a privilege Wine's user lacks on Windows; the hard link shows the same identity"},
#else
       nullptr},
#endif
      {"hard_link",  // CreateHardLinkW on Windows, as `mklink /H` makes
       [](FaultHarness& h) {
         fs::create_hard_link(U8Path(h.RegisterPath()), U8Path(h.home().dir() + "/other/synczelcora.db"));
         return std::string("other/synczelcora.db");
       },
       nullptr},
      {"link_to_its_folder",
       [](FaultHarness& h) {
         fs::create_directory_symlink(U8Path(h.home().dir()), U8Path(h.home().dir() + "/linked"));
         return "linked/" + U8Path(h.RegisterPath()).filename().string();
       },
#ifdef _WIN32
       "symbolic links need a privilege Wine's user lacks on Windows"},
#else
       nullptr},
#endif
  };
  std::string skipped;
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unavailable) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.name + " (" + c.unavailable + ")";
      continue;
    }
    FaultHarness h;
    TwoFolders f(h);
    for (int i = 3; i <= 12; ++i) WriteFile(f.nfe + "/n" + std::to_string(i) + ".xml", SampleXml(i));
    MakeDirs(h.home().dir() + "/other");
    const std::string other = c.other_name(h);
    std::optional<OtherCopy> second;
    std::mutex second_once;  // the portal answers uploads on several threads
    h.Script([&](const ReceivedRequest&) {
      std::lock_guard lock(second_once);
      if (!second) second = RunOtherInstallation(h, other);
      return PortalReply{};
    });

    RunOutcome first = h.Step();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first.uploads.size(), 12u);
    EXPECT_EQ(first.rows.size(), 12u);
    EXPECT_FALSE(first.had_errors) << Join(first.screen);
    ASSERT_EQ(second->screen.size(), 1u) << Join(second->screen);
    EXPECT_THAT(second->screen[0], EndsWith("; esta rodada foi pulada."));
    EXPECT_FALSE(second->had_errors);
    EXPECT_TRUE(second->clean);

    // Afterwards the second installation finds everything delivered.
    h.Script(nullptr);
    OtherCopy later = RunOtherInstallation(h, other);
    EXPECT_FALSE(later.had_errors) << Join(later.screen);
    EXPECT_THAT(Join(later.screen), HasSubstr("Enviados: 0 · Recusados: 0 · XML inválido: 0 · Já enviados: 12"));
    EXPECT_EQ(h.portal().Uploads().size(), 12u);
    EXPECT_EQ(h.Rows().size(), 12u);
  }
  if (!skipped.empty()) GTEST_SKIP() << "not run: " << skipped;
}

// A run that cannot take the run lock delivers nothing: it says so once per
// program start, on screen and in the LOG, and every such run counts as a
// problem (`--once` ends with status 1). Once the lock can be taken, the
// next run delivers everything.
TEST(RegisterFaults, RunThatCannotTakeTheLockDeliversNothing) {
  struct LockCase {
    const char* name;
    std::function<void(FaultHarness&)> inject, repair;
    const char* error;
    bool unprivileged;
  };
  const LockCase cases[] = {
      {"register_read_only_for_this_user",  // the folder, and so the journal, stay writable
       [](FaultHarness& h) {
         h.OpenUpForNobody();
         ::chmod(h.RegisterPath().c_str(), 0444);
       },
       [](FaultHarness& h) { ::chmod(h.RegisterPath().c_str(), 0644); },
       "Unable to open " , true},
      {"register_missing", [](FaultHarness& h) { fs::rename(U8Path(h.RegisterPath()), U8Path(h.RegisterPath() + ".away")); },
       [](FaultHarness& h) { fs::rename(U8Path(h.RegisterPath() + ".away"), U8Path(h.RegisterPath())); },
       "Unable to open ", false},
      {"folder_in_its_place",
       [](FaultHarness& h) {
         fs::rename(U8Path(h.RegisterPath()), U8Path(h.RegisterPath() + ".away"));
         MakeDirs(h.RegisterPath());
       },
       [](FaultHarness& h) {
         fs::remove(U8Path(h.RegisterPath()));
         fs::rename(U8Path(h.RegisterPath() + ".away"), U8Path(h.RegisterPath()));
       },
       "Unable to ", false},
  };
  const std::string unprivileged = UnprivilegedRunUnavailable();
  std::string skipped;
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unprivileged && !unprivileged.empty()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.name + " (" + unprivileged + ")";
      continue;
    }
    FaultHarness h;
    TwoFolders f(h);
    c.inject(h);
    const std::string error = "Ocorreu um erro: Não foi possível travar o registro para esta rodada; nada foi enviado: ";
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      bool clean = true;
      RunOutcome faulty;
#ifndef _WIN32
      if (c.unprivileged && ::geteuid() == 0) {
        faulty.screen = h.RunInChild(&faulty.had_errors, true, [](RunConfig&) {}, &clean);
      } else
#endif
      {
        faulty = h.Step();
        clean = h.LastSummary().Clean();
      }
      EXPECT_TRUE(faulty.had_errors);
      EXPECT_FALSE(clean);
      EXPECT_TRUE(h.portal().Uploads().empty());
      EXPECT_THAT(h.Rows(), IsEmpty());
      EXPECT_EQ(Join(faulty.screen).find("Processando Pasta"), std::string::npos);
      if (run == 0) {
        ASSERT_FALSE(faulty.screen.empty());
        EXPECT_THAT(faulty.screen[0], HasSubstr(error + c.error)) << Join(faulty.screen);
      } else if (!c.unprivileged) {
        // Said once per program start (a run as another user is another start).
        EXPECT_EQ(faulty.ErrorLines(), 0u) << Join(faulty.screen);
      }
    }
    EXPECT_EQ(h.LogLinesWith("Não foi possível travar o registro").size(), c.unprivileged ? 2u : 1u);
    c.repair(h);
    RunOutcome clean = h.Step();
    EXPECT_THAT(clean.Sent(), UnorderedElementsAre(f.sent_a, f.sent_b));
    ExpectCleanRun(clean, {f.sent_a, f.sent_b});
  }
  if (!skipped.empty()) GTEST_SKIP() << "not run: " << skipped;
}

// A run skipped because another copy holds the register is no problem at
// first; once this installation's runs have been skipped for ten minutes
// (the first and last skips are kept beside the settings, so a `--once`
// started by cron sees the streak too) the run says since when and who holds
// it, logs it once and counts as a problem. A run that takes the lock ends
// the streak, and so does a day without a skip.
TEST(RegisterFaults, RunLockHeldForLongIsAProblem) {
  struct WaitCase {
    const char* name;
    int skipped_minutes_ago;  // the streak's first skip; -1: none yet
    int last_skip_minutes_ago;
    bool problem;
  };
  const WaitCase cases[] = {{"first_skip", -1, -1, false},
                            {"skipped_nine_minutes", 9, 1, false},
                            {"skipped_eleven_minutes", 11, 1, true},
                            {"skipped_all_week_by_a_daily_run", 7 * 24 * 60, 24 * 60, true},
                            // One skip long ago, none since: an old streak, over.
                            {"last_skip_two_days_ago", 3 * 24 * 60, 2 * 24 * 60, false}};
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    TwoFolders f(h);
    const std::string ini = h.home().IniPath();
    const std::string marker = ini.substr(0, ini.size() - 4) + ".lockwait";
    const std::time_t now = std::time(nullptr);
    const std::time_t since = now - c.skipped_minutes_ago * 60;
    if (c.skipped_minutes_ago >= 0) {
      WriteFile(marker, std::to_string(since) + " " + std::to_string(now - c.last_skip_minutes_ago * 60));
    }
    platform::FileIdentityLock other;
    ASSERT_EQ(other.TryAcquire(h.RegisterPath()), platform::FileIdentityLock::Result::kAcquired);

    RunOutcome skipped = h.Step();
    EXPECT_TRUE(skipped.uploads.empty());
    EXPECT_TRUE(skipped.rows.empty());
    ASSERT_EQ(skipped.screen.size(), 1u) << Join(skipped.screen);
    EXPECT_THAT(skipped.screen[0], HasSubstr("Outra cópia do programa está enviando com este registro (" +
                                             h.RegisterPath() + ")"));
    EXPECT_THAT(skipped.screen[0], EndsWith("; esta rodada foi pulada."));
    EXPECT_EQ(h.LastSummary().Clean(), !c.problem);
    EXPECT_EQ(skipped.had_errors, c.problem);
    EXPECT_TRUE(Exists(marker));
    if (c.problem) {
      EXPECT_THAT(skipped.screen[0], HasSubstr(" desde " + ScreenDateTime(since) + ", travado por "));
#ifdef _WIN32
      EXPECT_THAT(skipped.screen[0], HasSubstr("travado por quem, o sistema não informa"));
#else
      // This test program holds it.
      EXPECT_THAT(skipped.screen[0], HasSubstr("travado por processo " + std::to_string(::getpid()) + " ("));
#endif
      EXPECT_EQ(skipped.LogCount("REGISTRO TRAVADO HÁ MAIS DE 10 MINUTOS: "), 1u) << Join(skipped.log);
      // Logged once per program start; every run still counts.
      RunOutcome again = h.Step();
      EXPECT_EQ(again.LogCount("REGISTRO TRAVADO"), 0u);
      EXPECT_FALSE(h.LastSummary().Clean());
    } else {
      EXPECT_EQ(skipped.LogCount("esta rodada foi pulada."), 1u);
    }

    other.Release();
    RunOutcome clean = h.Step();
    ExpectCleanRun(clean, {f.sent_a, f.sent_b});
    EXPECT_FALSE(Exists(marker));
  }
}

#ifndef _WIN32
// Who may only read the register (it is readable by all) can still take a
// read lock on any byte of it: a run then finds the register held, and after
// the wait names that user's process. The register the program makes is
// readable only by who may write it (see scripts/first-run-defaults).
TEST(RegisterFaults, ReaderHoldingTheRegisterIsNamed) {
  const std::string why = UnprivilegedRunUnavailable();
  if (!why.empty() || ::geteuid() != 0) GTEST_SKIP() << "needs root to run a reader as nobody: " << why;
  FaultHarness h;
  TwoFolders f(h);
  ::chmod(h.home().dir().c_str(), 0755);
  ::chmod(h.RegisterPath().c_str(), 0644);
  const std::string ini = h.home().IniPath();
  WriteFile(ini.substr(0, ini.size() - 4) + ".lockwait",
            std::to_string(std::time(nullptr) - 3600) + " " + std::to_string(std::time(nullptr) - 60));
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t reader = ::fork();
  if (reader == 0) {
    ::close(done[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    int fd = ::open(h.RegisterPath().c_str(), O_RDONLY);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0x40000200;  // everything past SQLite's own locks
    fl.l_len = 0;
    char c = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? '1' : '0';
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(done[0]);
  ::close(ready[1]);
  char c = 0;
  const bool locked = ::read(ready[0], &c, 1) == 1 && c == '1';
  ::close(ready[0]);
  RunOutcome skipped;
  if (locked) skipped = h.Step();
  ::close(done[1]);
  ::waitpid(reader, nullptr, 0);
  ASSERT_TRUE(locked) << "the reader could not lock the register";
  EXPECT_TRUE(skipped.uploads.empty());
  EXPECT_FALSE(h.LastSummary().Clean());
  ASSERT_FALSE(skipped.screen.empty());
  EXPECT_THAT(skipped.screen[0], HasSubstr("travado por processo " + std::to_string(reader) + " (faults_tests) do usuário nobody"));
  EXPECT_EQ(skipped.LogCount("do usuário nobody"), 1u);
  ExpectCleanRun(h.Step(), {f.sent_a, f.sent_b});
}
#else
TEST(RegisterFaults, ReaderHoldingTheRegisterIsNamed) {
  GTEST_SKIP() << "Wine enforces no access lists, so no user can be limited to reading the register; and Windows "
                  "tells no owner of a lock to name";
}
#endif

}  // namespace
}  // namespace sz::test
