// Whole runs with the register on a database server and what it confirmed
// kept on this machine: a run over documents already delivered asks the
// register nothing; what it does not know it asks in batches; a row an
// administrator deletes takes effect once the confirmation runs out, and not
// before; knowledge of one register is never used for another. Every Step
// checks the ledger (nothing recorded without acceptance, nothing uploaded
// after it was recorded, no row twice).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "faults/fault_cases.h"
#include "pg/pg_server.h"
#include "sync/confirmed_rows.h"
#include "sync/register.h"

namespace sz::test {
namespace {

using ::testing::ElementsAre;

constexpr int64_t kT0 = 1'800'000'000;

class Confirmed : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = PgServer::Shared();
    if (!server_) GTEST_SKIP() << PgServer::Unavailable();
    db_ = server_->NewDatabase();
    // Files are trusted from the fingerprint cache at once, and the clock
    // that ages confirmations is the test's.
    h_.tuning().timestamp_granularity_ns = 1'000'000;
    h_.tuning().register_clock = [this] { return now_; };
    Point(db_);
  }
  void Point(const std::string& db) {
    PointRegisterAt(h_, server_->AgentParams(db));
    h_.UseRegister(std::make_unique<PgStore>(*server_, db));
  }
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }
  std::string StoreFile() { return h_.home().dir() + "/synczelcora.confirmed"; }
  RunOutcome StepAt(int64_t now) {
    now_ = now;
    return h_.Step();
  }
  uint64_t Statements() const { return h_.LastStats().register_statements; }
  // The portal accepted `doc` from another machine.
  void NoteAcceptedElsewhere(const std::string& route, const std::string& doc) {
    ReceivedRequest r;
    r.path = "/" + route;
    r.headers.emplace("Content-Type", "multipart/form-data; boundary=b0");
    r.body = "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"d.xml\"\r\n\r\n" + doc +
             "\r\n--b0--\r\n";
    h_.NoteAccepted(r);
  }

  PgServer* server_ = nullptr;
  std::string db_;
  FaultHarness h_;
  int64_t now_ = kT0;
};

// The administrator deletes a delivered document's row so that it goes
// again: runs within the shortest trust (half the period) leave it alone
// and ask nothing; the first run past the longest sends it once, asking
// about the two documents in one statement per route; afterwards it is
// confirmed again.
TEST_F(Confirmed, DeletedRowGoesAgainWithinTheBoundAndNotBefore) {
  TwoFolders f(h_);
  Settle();
  ExpectCleanRun(StepAt(kT0), {f.sent_a, f.sent_b});
  h_.RegisterExec("delete from arquivos where hash = '" + f.sent_a.second + "'");

  for (int64_t later : {int64_t{1}, int64_t{3600}, kConfirmationTrust / 2 - 1}) {
    SCOPED_TRACE(later);
    RunOutcome quiet = StepAt(kT0 + later);
    EXPECT_TRUE(quiet.uploads.empty());
    EXPECT_EQ(quiet.summary.already_sent, 2u);
    EXPECT_EQ(Statements(), 0u);
    EXPECT_FALSE(quiet.had_errors) << Join(quiet.screen);
  }

  RunOutcome again = StepAt(kT0 + kConfirmationTrust);
  EXPECT_THAT(again.Sent(), ElementsAre(f.sent_a));
  ExpectCleanRun(again, {f.sent_a, f.sent_b});
  EXPECT_EQ(again.summary.sent, 1u);
  EXPECT_EQ(again.summary.already_sent, 1u);
  // a question per route (two), then hold, look, insert, release for a
  EXPECT_EQ(Statements(), 6u);

  RunOutcome after = StepAt(kT0 + kConfirmationTrust + 3600);
  EXPECT_TRUE(after.uploads.empty());
  EXPECT_EQ(Statements(), 0u);
  EXPECT_EQ(h_.portal().Uploads().size(), 3u);
}

// Pointed at another database, the run delivers everything to it: what the
// first register confirmed says nothing about the second. Pointed back, it
// asks the first again (its knowledge was replaced) and sends nothing.
TEST_F(Confirmed, KnowledgeOfOneRegisterIsNotUsedForAnother) {
  TwoFolders f(h_);
  Settle();
  ExpectCleanRun(StepAt(kT0), {f.sent_a, f.sent_b});

  const std::string other = server_->NewDatabase();
  Point(other);
  RunOutcome moved = StepAt(kT0 + 60);
  EXPECT_EQ(moved.Sent().size(), 2u);
  ExpectCleanRun(moved, {f.sent_a, f.sent_b});

  Point(db_);
  RunOutcome back = StepAt(kT0 + 120);
  EXPECT_TRUE(back.uploads.empty());
  ExpectCleanRun(back, {f.sent_a, f.sent_b});
  EXPECT_EQ(Statements(), 2u);  // one question per route
}

// A document that changes while it waits for the register's answer is
// asked about again with its new content, in the same run, and delivered.
TEST_F(Confirmed, DocumentChangedWhileWaitingIsAskedAboutAgain) {
  const std::string nfe = h_.NewFolder("XML/NFe");
  h_.SetFolder("nfenfce_upload_xml_1", nfe);
  WriteFile(nfe + "/x.xml", SampleXml(1));
  WriteFile(nfe + "/y.xml", SampleXml(2));
  Settle();
  EXPECT_EQ(StepAt(kT0).uploads.size(), 2u);
  std::filesystem::remove(StoreFile());  // both wait for the register's answer

  // The walk meets the second entry after the first one was put to wait:
  // the first one is rewritten then.
  std::string first;
  const std::string changed = SampleXml(3);
  h_.tuning().on_walk_entry = [&](const std::string& path) {
    if (first.empty()) {
      first = path;
    } else if (path != first) {
      WriteFile(first, changed);
    }
  };
  RunOutcome run = StepAt(kT0 + 1);
  h_.tuning().on_walk_entry = nullptr;
  EXPECT_THAT(run.Sent(), ElementsAre(RouteHash{kNfeRoute, Sha1Hex(changed)}));
  EXPECT_EQ(run.summary.sent, 1u);
  EXPECT_EQ(run.summary.already_sent, 1u);
  EXPECT_FALSE(run.had_errors) << Join(run.screen);
  // the two asked about; the new content asked about; hold, look, insert, release
  EXPECT_EQ(Statements(), 6u);
}

// Documents new to this machine that the register holds, and the store
// lost, damaged or unwritable: the run asks the register about them
// kRowsPerQuestion per statement, sends nothing again, and does not fail.
TEST_F(Confirmed, LostOrDamagedStoreCostsOneQuestionPerBatch) {
  const std::string nfe = h_.NewFolder("XML/NFe");
  h_.SetFolder("nfenfce_upload_xml_1", nfe);
  constexpr int kDocs = 1100;  // three statements of at most 500
  std::string values;
  for (int i = 0; i < kDocs; ++i) {
    const std::string doc = SampleXml(5000 + i);
    WriteFile(nfe + "/" + std::to_string(i) + ".xml", doc);
    values += std::string(values.empty() ? "" : ",") + "('" + kNfeRoute + "', '" + Sha1Hex(doc) + "')";
    NoteAcceptedElsewhere(kNfeRoute, doc);
  }
  // Delivered by another machine: a first run on this machine asks about
  // them kRowsPerQuestion at a time, and confirms them.
  h_.RegisterExec("insert into arquivos values " + values);
  Settle();
  RunOutcome first = StepAt(kT0);
  EXPECT_TRUE(first.uploads.empty());
  EXPECT_EQ(first.summary.already_sent, size_t{kDocs});
  EXPECT_EQ(Statements(), 3u);
  EXPECT_EQ(h_.LastStats().files_checked, size_t{kDocs});  // each read once
  EXPECT_EQ(StepAt(kT0 + 1).summary.already_sent, size_t{kDocs});
  EXPECT_EQ(Statements(), 0u);

  const struct {
    const char* name;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"removed", [](const std::string& file) { std::filesystem::remove(file); }},
      {"garbage", [](const std::string& file) { WriteFile(file, std::string(4000, 'x')); }},
      {"folder in its place",
       [](const std::string& file) {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(StoreFile());
    RunOutcome run = StepAt(kT0 + 2);
    EXPECT_TRUE(run.uploads.empty());
    EXPECT_EQ(run.summary.already_sent, size_t{kDocs});
    EXPECT_EQ(h_.LastStats().cache_hits, size_t{kDocs});
    EXPECT_EQ(Statements(), 3u);
    ExpectCleanRun(run, run.Recorded());
  }
  std::filesystem::remove(StoreFile());
}

}  // namespace
}  // namespace sz::test
