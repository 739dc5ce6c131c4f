// Faults of a register on a database server, each injected into a whole run
// and followed by a clean run. Whatever the fault: each folder that meets it
// reports it, no row is recorded that the portal did not accept (checked by
// every Step), the password is in no screen or log line, and the next run
// delivers and records everything once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "faults/fault_cases.h"
#include "pg/pg_server.h"
#include "sync/register.h"

namespace sz::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kWrongPassword[] = "Errada-Tambem-Secreta-91";

struct Case {
  const char* name;
  std::function<void(FaultHarness&, PgServer&, const std::string& db)> inject;
  std::function<void(FaultHarness&, PgServer&, const std::string& db)> repair;
  const char* error;     // in the first error line on screen
  size_t failing;        // folders that report the error (of two)
  bool nfe_uploaded;     // the NF-e document reached the portal in the faulty run
  bool stall = false;    // the server falls silent: the run's time-outs are shortened to 1 s
  // The NF-e document's insert was sent before the server fell silent: it
  // commits whenever the server wakes, which may be before the register is
  // looked at (the portal did accept it).
  bool nfe_insert_may_land = false;
};

void Grant(PgServer& s, const std::string& db) {
  s.Exec(db, std::string("grant select, insert on arquivos to ") + PgServer::kAgentRole);
}

TEST(PgFaults, FaultyRunThenCleanRun) {
  PgServer* shared = PgServer::Shared();
  if (!shared) GTEST_SKIP() << PgServer::Unavailable();
  PgServer& server = *shared;
  const Case cases[] = {
      {"server_down",
       [](FaultHarness&, PgServer& s, const std::string&) { s.Stop(); },
       [](FaultHarness&, PgServer& s, const std::string&) { s.Start(); }, "Connection refused", 2, false},
      {"authentication_refused",
       [](FaultHarness& h, PgServer& s, const std::string& db) {
         DatabaseSettings p = s.AgentParams(db);
         p.Password = kWrongPassword;
         PointRegisterAt(h, p);
       },
       [](FaultHarness& h, PgServer& s, const std::string& db) { PointRegisterAt(h, s.AgentParams(db)); },
       "password authentication failed for user \"agent\"", 2, false},
      {"unknown_database",
       [](FaultHarness& h, PgServer& s, const std::string&) { PointRegisterAt(h, s.AgentParams("nao_existe")); },
       [](FaultHarness& h, PgServer& s, const std::string& db) { PointRegisterAt(h, s.AgentParams(db)); },
       "database \"nao_existe\" does not exist", 2, false},
      {"table_missing",
       [](FaultHarness& h, PgServer&, const std::string&) { h.RegisterExec("drop table arquivos"); },
       [](FaultHarness& h, PgServer& s, const std::string& db) {
         h.RegisterExec("create table arquivos (path text, hash text)");
         Grant(s, db);
       },
       "Register: relation \"arquivos\" does not exist", 2, false},
      {"server_silent_at_connect",  // accepts the connection, never answers
       [](FaultHarness&, PgServer& s, const std::string&) { s.Freeze(); },
       [](FaultHarness&, PgServer& s, const std::string&) { s.Thaw(); },
       "the database server did not answer within 1 s", 2, false, /*stall=*/true},
      {"server_stops_answering_while_the_run_uploads",
       [](FaultHarness& h, PgServer& s, const std::string&) {
         h.Script([&s, done = std::make_shared<bool>(false)](const ReceivedRequest&) {
           if (!*done) s.Freeze();
           *done = true;
           return PortalReply{};
         });
       },
       [](FaultHarness& h, PgServer& s, const std::string&) {
         h.Script(nullptr);
         s.Thaw();
       },
       "the database server stopped answering for 1 s", 2, true, /*stall=*/true, /*nfe_insert_may_land=*/true},
      {"server_restarted_while_the_run_uploads",
       [](FaultHarness& h, PgServer& s, const std::string&) {
         h.Script([&s, done = std::make_shared<bool>(false)](const ReceivedRequest&) {
           if (!*done) {
             s.Stop();
             s.Start();
           }
           *done = true;
           return PortalReply{};
         });
       },
       [](FaultHarness& h, PgServer&, const std::string&) { h.Script(nullptr); },
       "Register: ", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = server.NewDatabase();
    FaultHarness h;
    h.tuning().upload.stall_timeout_s = 10;  // a restart inside an upload's answer
    if (c.stall) {
      h.tuning().register_connect_timeout_ms = 1000;
      h.tuning().register_stall_timeout_ms = 1000;
    }
    PointRegisterAt(h, server.AgentParams(db));
    h.UseRegister(std::make_unique<PgStore>(server, db));
    TwoFolders f(h);

    c.inject(h, server, db);
    RunOutcome faulty = h.Step();
    c.repair(h, server, db);

    EXPECT_TRUE(faulty.had_errors);
    EXPECT_EQ(faulty.ErrorLines(), c.failing) << Join(faulty.screen);
    ASSERT_FALSE(faulty.screen.empty());
    EXPECT_THAT(faulty.screen[0], HasSubstr(c.error));
    EXPECT_EQ(faulty.LogCount("ERRO: "), c.failing) << Join(faulty.log);
    // The NF-e folder comes first: its document is the one that may have
    // reached the portal before the fault; it is not recorded.
    std::set<RouteHash> expected_uploads;
    if (c.nfe_uploaded) expected_uploads.insert(f.sent_a);
    if (c.failing == 1) expected_uploads.insert(f.sent_b);
    const auto sent = faulty.Sent();
    EXPECT_EQ(std::set<RouteHash>(sent.begin(), sent.end()), expected_uploads);
    std::set<RouteHash> recorded = faulty.Recorded();
    if (c.nfe_insert_may_land) recorded.erase(f.sent_a);
    EXPECT_EQ(recorded, c.failing == 1 ? std::set<RouteHash>{f.sent_b} : std::set<RouteHash>{});

    h.tuning().register_connect_timeout_ms = kRegisterConnectTimeoutMs;  // the product's, for the clean run
    h.tuning().register_stall_timeout_ms = kRegisterStallTimeoutMs;
    RunOutcome clean = h.Step();
    ExpectCleanRun(clean, {f.sent_a, f.sent_b});
    for (const RunOutcome* run : {&faulty, &clean}) {
      for (const auto& lines : {run->screen, run->log}) {
        for (const auto& line : lines) {
          EXPECT_THAT(line, Not(HasSubstr(PgServer::kAgentPassword)));
          EXPECT_THAT(line, Not(HasSubstr(kWrongPassword)));
          EXPECT_THAT(line, Not(HasSubstr("password=")));
        }
      }
    }
  }
}

// An unknown driver id is named with the ids this build supports; nothing is
// uploaded.
TEST(PgFaults, UnknownDriverIsNamedWithTheSupportedOnes) {
  FaultHarness h;
  TwoFolders f(h);
  DatabaseSettings p;
  p.DriverID = "MySQL";
  p.Database = "zelcora";
  PointRegisterAt(h, p);
  RunOutcome run = h.Step();
  EXPECT_TRUE(run.uploads.empty());
  EXPECT_EQ(run.ErrorLines(), 2u);
  ASSERT_FALSE(run.screen.empty());
  EXPECT_THAT(run.screen[0], HasSubstr("unknown database driver \"MySQL\"; supported: SQLite, PG"));
}

}  // namespace
}  // namespace sz::test
