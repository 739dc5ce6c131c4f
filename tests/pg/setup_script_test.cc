// scripts/setup-postgres-register against the test server: the agents' role,
// database, table and index it makes serve a whole run; the role can do no
// more than read and insert; running it again keeps the rows; the password
// never reaches the server in clear.
#include <libpq-fe.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "faults/fault_cases.h"
#include "pg/pg_server.h"

namespace sz::test {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

int RunScript(const PgServer& server, const std::string& database, const std::string& role,
              const std::string& password) {
  const std::string cmd = "REGISTER_PASSWORD='" + password + "' PGOPTIONS='-c log_statement=all' " +
                          SZ_TEST_SOURCE_DIR "/scripts/setup-postgres-register --host " + server.SocketDir() +
                          " --port " + std::to_string(server.Port()) + " --database " + database + " --role " +
                          role + " </dev/null >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `sql` as `user` over TCP; "" when it worked, else the server's message.
std::string TryAs(const PgServer& server, const std::string& db, const std::string& user, const std::string& password,
                  const std::string& sql) {
  const std::string port = std::to_string(server.Port());
  const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
  const char* values[] = {"127.0.0.1", port.c_str(), db.c_str(), user.c_str(), password.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* r = PQexec(conn, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) error = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(conn);
  return error;
}

TEST(SetupScript, PreparesASharedRegisterForTheAgents) {
  PgServer* shared = PgServer::Shared();
  if (!shared) GTEST_SKIP() << PgServer::Unavailable();
  PgServer& server = *shared;
  const std::string db = "escritorio", role = "agentes", password = "Primeira-Senha-Q8";
  ASSERT_EQ(RunScript(server, db, role, password), 0) << ReadFile(server.LogPath());

  FaultHarness h;
  DatabaseSettings params = server.AgentParams(db);
  params.User = role;
  params.Password = password;
  PointRegisterAt(h, params);
  h.UseRegister(std::make_unique<PgStore>(server, db));
  TwoFolders f(h);
  ExpectCleanRun(h.Step(), {f.sent_a, f.sent_b});

  EXPECT_EQ(server.Query(db, "select indexdef from pg_indexes where tablename = 'arquivos'").at(0).at(0),
            "CREATE UNIQUE INDEX arquivos_path_hash ON public.arquivos USING btree (path, hash)");
  for (const char* sql : {"delete from arquivos", "update arquivos set hash = 'x'", "drop table arquivos",
                          "create table outra (x int)"}) {
    EXPECT_THAT(TryAs(server, db, role, password, sql),
                AnyOf(HasSubstr("permission denied"), HasSubstr("must be owner")))
        << sql;
  }

  // Again, with a new password: the rows stay, the old password is refused.
  const std::string second = "Segunda-Senha-Z3";
  ASSERT_EQ(RunScript(server, db, role, second), 0);
  EXPECT_EQ(h.Rows().size(), 2u);
  EXPECT_THAT(TryAs(server, db, role, password, "select 1"), HasSubstr("password authentication failed"));
  EXPECT_EQ(TryAs(server, db, role, second, "select count(*) from arquivos"), "");

  // Every statement was logged (log_statement=all); no password among them.
  const std::string log = ReadFile(server.LogPath());
  EXPECT_THAT(log, HasSubstr("alter role"));
  EXPECT_THAT(log, Not(HasSubstr(password)));
  EXPECT_THAT(log, Not(HasSubstr(second)));
}

}  // namespace
}  // namespace sz::test
