// Register faults: each is injected into a whole run, then taken away for a
// clean run. The register fails before an upload (nothing sent) or after the
// portal accepted (the document is offered again: a duplicate at the portal
// is acceptable, a lost document is not).
#include <sqlite3.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <future>

#include "faults/fault_cases.h"
#include "sync/register.h"

namespace sz::test {
namespace {

using ::testing::HasSubstr;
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
      {"read_only_file",
       [](FaultHarness& h, TwoFolders&) -> std::shared_ptr<void> {
         h.OpenUpForNobody();
         ::chmod(h.RegisterPath().c_str(), 0444);
         ::chmod(h.home().dir().c_str(), 0755);
         return nullptr;
       },
       [](FaultHarness& h) { ::chmod(h.RegisterPath().c_str(), 0644); }, When::kBeforeUpload,
       "the file is read-only", /*unprivileged=*/true},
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

}  // namespace
}  // namespace sz::test
