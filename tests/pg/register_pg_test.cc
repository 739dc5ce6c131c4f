// The register on a PostgreSQL server: whole runs against the test portal,
// and the per-document hold that keeps several agents apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "faults/fault_cases.h"
#include "pg/pg_server.h"
#include "support/error_kind.h"
#include "sync/register.h"

namespace sz::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

class PgRegister : public ::testing::Test {
 protected:
  void SetUp() override {
    PgServer* shared = PgServer::Shared();
    if (!shared) GTEST_SKIP() << PgServer::Unavailable();
    server_ = shared;
    db = server_->NewDatabase();
  }

  // A harness whose register is this test's database.
  void UsePg(SyncHarness& h) {
    PointRegisterAt(h, server().AgentParams(db));
    h.UseRegister(std::make_unique<PgStore>(server(), db));
  }
  std::unique_ptr<TConnection> Agent() { return TConnection::Open(server().AgentParams(db)); }

  PgServer* server_ = nullptr;
  PgServer& server() { return *server_; }
  std::string db;
};

const std::string kHashA = Sha1Hex("a"), kHashB = Sha1Hex("b");

// Two agents reach the same document: the first holds it from its last look
// until the row is recorded or the upload given up; the second is told to
// leave it, and once the row is there, that it was sent.
TEST_F(PgRegister, OneAgentHoldsADocumentUntilRecordedOrGivenUp) {
  auto one = Agent(), two = Agent();
  auto none = [](std::string_view, std::string_view) {};

  EXPECT_EQ(one->Claim(kNfeRoute, kHashA, none), ClaimResult::kClaimed);
  EXPECT_EQ(two->Claim(kNfeRoute, kHashA, none), ClaimResult::kBusy);
  // Held per route and fingerprint: the same content on another route, and
  // other content, are free.
  EXPECT_EQ(two->Claim(kCteRoute, kHashA, none), ClaimResult::kClaimed);
  two->Release();
  EXPECT_EQ(two->Claim(kNfeRoute, kHashB, none), ClaimResult::kClaimed);
  two->Release();

  one->Release();  // the upload was refused: the next one may try
  EXPECT_EQ(two->Claim(kNfeRoute, kHashA, none), ClaimResult::kClaimed);
  EXPECT_EQ(one->Claim(kNfeRoute, kHashA, none), ClaimResult::kBusy);
  EXPECT_TRUE(two->Insert(kNfeRoute, kHashA));
  EXPECT_EQ(one->Claim(kNfeRoute, kHashA, none), ClaimResult::kSent);
  EXPECT_TRUE(one->Contains(kNfeRoute, kHashA));
  EXPECT_FALSE(one->Contains(kCteRoute, kHashA));
  EXPECT_THAT(server().Query(db, "select path, hash from arquivos"),
              UnorderedElementsAre(std::vector<std::string>{kNfeRoute, kHashA}));
  // No hold is left behind: every transaction ended.
  EXPECT_THAT(server().Query(db, "select count(*) from pg_locks where locktype = 'advisory'"),
              UnorderedElementsAre(std::vector<std::string>{"0"}));
}

// A row written by a program that does not take the hold (or by hand) meets
// the unique index: the agent is told the row is there, which is no error,
// and its connection goes on working.
TEST_F(PgRegister, UniqueConflictMeansAnotherAgentRecordedIt) {
  auto one = Agent();
  auto none = [](std::string_view, std::string_view) {};
  ASSERT_EQ(one->Claim(kNfeRoute, kHashA, none), ClaimResult::kClaimed);
  server().Exec(db, "insert into arquivos values ('" + std::string(kNfeRoute) + "', '" + kHashA + "')");
  EXPECT_FALSE(one->Insert(kNfeRoute, kHashA));
  EXPECT_FALSE(one->Insert(kNfeRoute, kHashA));  // without a hold as well
  EXPECT_TRUE(one->Usable());
  EXPECT_EQ(one->Claim(kCteRoute, kHashB, none), ClaimResult::kClaimed);
  EXPECT_TRUE(one->Insert(kCteRoute, kHashB));
  EXPECT_EQ(server().Query(db, "select count(*) from arquivos")[0][0], "2");
}

// Whole runs: the register is never read whole; a document is asked about
// right before its upload, so a row another machine recorded during the run
// is respected, and what the register confirmed is not asked about again.
TEST_F(PgRegister, WholeRunsDeliverOnceAndAskOnlyAboutWhatIsNew) {
  FaultHarness h;
  UsePg(h);
  TwoFolders f(h);
  const std::string third = SampleXml(3);
  const RouteHash sent_c{kCteRoute, Sha1Hex(third)};
  WriteFile(f.cte + "/c.xml", third);
  // While the NF-e document is at the portal, another machine delivers c
  // (the portal accepts it) and records it.
  h.Script([&, done = std::make_shared<bool>(false)](const ReceivedRequest&) {
    if (!*done) {
      ReceivedRequest other;
      other.path = "/" + sent_c.first;
      other.headers.emplace("Content-Type", "multipart/form-data; boundary=b0");
      other.body = "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.xml\"\r\n\r\n" + third +
                   "\r\n--b0--\r\n";
      h.NoteAccepted(other);
      h.RegisterExec("insert into arquivos values ('" + sent_c.first + "', '" + sent_c.second + "')");
    }
    *done = true;
    return PortalReply{};
  });
  RunOutcome first = h.Step();
  EXPECT_THAT(first.Sent(), UnorderedElementsAre(f.sent_a, f.sent_b));
  EXPECT_EQ(first.LogCount("ENVIADO."), 2u);
  EXPECT_EQ(first.Recorded(), (std::set<RouteHash>{f.sent_a, f.sent_b, sent_c}));
  EXPECT_FALSE(first.had_errors) << Join(first.screen);

  // Steady state: nothing new, nothing asked (the rows of a, b and c were
  // confirmed in the first run).
  h.Script(nullptr);
  RunOutcome second = h.Step();
  EXPECT_TRUE(second.uploads.empty());
  EXPECT_FALSE(second.had_errors) << Join(second.screen);
  EXPECT_EQ(h.LastStats().register_statements, 0u);
  EXPECT_EQ(second.summary.already_sent, 3u);

  // A new document costs a few statements, not a read of the table.
  WriteFile(f.nfe + "/d.xml", SampleXml(4));
  RunOutcome third_run = h.Step();
  EXPECT_EQ(third_run.uploads.size(), 1u);
  // a question about the folder's new documents; hold; look; insert; release
  EXPECT_EQ(h.LastStats().register_statements, 5u);
}

// A document another machine is delivering at this moment is left for the
// next run: not uploaded, not an error, counted in the run's summary.
TEST_F(PgRegister, DocumentHeldElsewhereIsLeftForTheNextRun) {
  FaultHarness h;
  UsePg(h);
  TwoFolders f(h);
  auto other = Agent();
  ASSERT_EQ(other->Claim(f.sent_a.first, f.sent_a.second, [](std::string_view, std::string_view) {}),
            ClaimResult::kClaimed);
  RunOutcome held = h.Step();
  EXPECT_FALSE(held.had_errors) << Join(held.screen);
  EXPECT_THAT(held.Sent(), UnorderedElementsAre(f.sent_b));
  EXPECT_EQ(h.LastSummary().left_to_other_agent, 1u);
  EXPECT_THAT(h.LastSummary().Text(), HasSubstr("Em envio por outra máquina: 1"));

  other->Release();  // the other machine's upload was refused
  RunOutcome next = h.Step();
  EXPECT_THAT(next.Sent(), UnorderedElementsAre(f.sent_a));
  EXPECT_EQ(h.LastSummary().left_to_other_agent, 0u);
  ExpectCleanRun(next, {f.sent_a, f.sent_b});
}

// A server that cannot be reached at all is its own kind (the run then
// stops asking it); a statement that fails is a register error. Neither
// message carries the password.
TEST_F(PgRegister, FailuresAreKindedByWhatWasMet) {
  DatabaseSettings refused = server().AgentParams(db);
  refused.Port = "1";  // nothing listens there
  DatabaseSettings wrong_password = server().AgentParams(db);
  wrong_password.Password = "nao-e-esta";
  const std::string no_table = server().NewDatabase();
  server().Exec(no_table, "drop table arquivos");
  const struct {
    const char* name;
    DatabaseSettings params;
    const char* kind;
  } cases[] = {
      {"connection refused", refused, "register unreachable"},
      {"login refused", wrong_password, "register unreachable"},
      {"table missing", server().AgentParams(no_table), "register"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(ThrownKind([&] {
                try {
                  TConnection::Open(c.params)->ReadRows([](std::string_view, std::string_view) {});
                } catch (const std::exception& e) {
                  message = e.what();
                  throw;
                }
              }),
              c.kind);
    EXPECT_THAT(message, HasSubstr("Register: "));
    EXPECT_THAT(message, Not(HasSubstr(PgServer::kAgentPassword)));
  }
}

// Without the unique index the contract holds all the same: the hold keeps
// agents apart, the index only turns a stray second row into a refusal.
TEST_F(PgRegister, WorksWithoutTheUniqueIndex) {
  db = server().NewDatabase(/*unique_index=*/false);
  FaultHarness h;
  UsePg(h);
  TwoFolders f(h);
  ExpectCleanRun(h.Step(), {f.sent_a, f.sent_b});
  ExpectCleanRun(h.Step(), {f.sent_a, f.sent_b});
}

// A register that can be read but takes no rows is found when the run
// connects, before anything is uploaded: otherwise the portal would accept,
// the insert fail, and every run deliver the same documents again. It is
// said once per program start (screen and log); every run counts the
// folders it stops, so `--once` ends with an error.
TEST_F(PgRegister, RegisterThatCannotRecordIsFoundBeforeAnyUpload) {
  const std::string role = PgServer::kAgentRole;
  const struct {
    const char* name;
    std::string fault, repair;
    const char* error;
  } cases[] = {
      {"login without insert", "revoke insert on arquivos from " + role, "grant insert on arquivos to " + role,
       "may not insert into the table arquivos"},
      {"database read-only", "alter database $db set default_transaction_read_only = on",
       "alter database $db reset default_transaction_read_only", "takes no writes (transactions are read-only)"},
      {"login read-only in this database",
       "alter role " + role + " in database $db set default_transaction_read_only = on",
       "alter role " + role + " in database $db reset default_transaction_read_only",
       "takes no writes (transactions are read-only)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db = server().NewDatabase();
    // Run from another database when it names this one: a read-only
    // database is read-only for the superuser's session as well.
    auto exec = [&](std::string text) {
      const bool names_db = text.find("$db") != std::string::npos;
      for (size_t at; (at = text.find("$db")) != std::string::npos;) text.replace(at, 3, db);
      server().Exec(names_db ? "postgres" : db, text);
    };
    FaultHarness h;
    UsePg(h);
    TwoFolders f(h);
    exec(c.fault);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      if (run == 2) h.NewProgramStart();  // said again after a new start
      RunOutcome refused = h.Step();
      EXPECT_TRUE(refused.uploads.empty());
      EXPECT_TRUE(refused.had_errors);
      EXPECT_EQ(h.LastSummary().failed_folders, 2u);
      const size_t said = run == 1 ? 0 : 1;
      EXPECT_EQ(refused.ErrorLines(), said) << Join(refused.screen);
      EXPECT_EQ(refused.LogCount("ERRO: Register: "), said) << Join(refused.log);
      if (said) {
        EXPECT_TRUE(refused.ScreenHas(c.error)) << Join(refused.screen);
      }
    }
    exec(c.repair);
    ExpectCleanRun(h.Step(), {f.sent_a, f.sent_b});
  }
}

// The server ends sessions idle in a transaction, and idle sessions, sooner
// than one upload takes (a managed server's or a pooler's defaults). The
// agent holds the document with no transaction open, and keeps its session
// while the document travels: the acceptance is recorded, and the next run
// uploads nothing.
TEST_F(PgRegister, NoTransactionStaysOpenAcrossAnUpload) {
  for (const char* setting : {"idle_in_transaction_session_timeout", "idle_session_timeout"}) {
    server().Exec("postgres", "alter database " + db + " set " + setting + " = '1s'");
  }
  FaultHarness h;
  h.tuning().upload.stall_timeout_s = 10;
  UsePg(h);
  TwoFolders f(h);
  // The portal holds each upload for twice the server's limits, and looks
  // at the agent's session meanwhile.
  std::vector<std::vector<std::string>> seen;
  std::mutex seen_mutex;
  h.Script([&](const ReceivedRequest&) {
    auto look = server().Query(
        db, "select a.state, coalesce(a.xact_start::text, 'none'), "
            "(select count(*) from pg_locks l where l.pid = a.pid and l.locktype = 'advisory' and l.granted) "
            "from pg_stat_activity a where a.datname = current_database() and a.application_name = 'SyncZelcora'");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    std::lock_guard lock(seen_mutex);
    seen.insert(seen.end(), look.begin(), look.end());
    return PortalReply{};
  });
  RunOutcome first = h.Step();
  ExpectCleanRun(first, {f.sent_a, f.sent_b});
  EXPECT_THAT(first.Sent(), UnorderedElementsAre(f.sent_a, f.sent_b));
  // Each time: the one session, idle, outside any transaction, holding the
  // document's lock.
  const std::vector<std::string> holding{"idle", "none", "1"};
  EXPECT_THAT(seen, ::testing::ElementsAre(holding, holding));
  RunOutcome second = h.Step();
  EXPECT_TRUE(second.uploads.empty());
  ExpectCleanRun(second, {f.sent_a, f.sent_b});
}

// The hold is given back whatever ends it: the row found after the lock, an
// insert that fails, a session that is lost. Another agent may then take
// the document at once.
TEST_F(PgRegister, HoldIsGivenBackOnEveryPath) {
  auto none = [](std::string_view, std::string_view) {};
  const std::string kHashC = Sha1Hex("c");
  auto one = Agent(), two = Agent();

  server().Exec(db, "insert into arquivos values ('" + std::string(kNfeRoute) + "', '" + kHashA + "')");
  EXPECT_EQ(one->Claim(kNfeRoute, kHashA, none), ClaimResult::kSent);
  EXPECT_EQ(two->Claim(kNfeRoute, kHashA, none), ClaimResult::kSent);  // not kBusy: one gave it back

  ASSERT_EQ(one->Claim(kNfeRoute, kHashB, none), ClaimResult::kClaimed);
  server().Exec(db, std::string("revoke insert on arquivos from ") + PgServer::kAgentRole);
  EXPECT_EQ(ThrownKind([&] { one->Insert(kNfeRoute, kHashB); }), "register");
  EXPECT_TRUE(one->Usable());
  EXPECT_EQ(two->Claim(kNfeRoute, kHashB, none), ClaimResult::kClaimed);
  two->Release();
  server().Exec(db, std::string("grant insert on arquivos to ") + PgServer::kAgentRole);

  ASSERT_EQ(one->Claim(kNfeRoute, kHashC, none), ClaimResult::kClaimed);
  // The session is lost (waiting until its process has ended).
  server().Exec(db, "select pg_terminate_backend(pid, 10000) from pg_locks where locktype = 'advisory'");
  EXPECT_EQ(ThrownKind([&] { one->Insert(kNfeRoute, kHashC); }), "register");
  EXPECT_EQ(two->Claim(kNfeRoute, kHashC, none), ClaimResult::kClaimed);
  EXPECT_TRUE(two->Insert(kNfeRoute, kHashC));
  EXPECT_THAT(server().Query(db, "select count(*) from pg_locks where locktype = 'advisory'"),
              UnorderedElementsAre(std::vector<std::string>{"0"}));
}

}  // namespace
}  // namespace sz::test
