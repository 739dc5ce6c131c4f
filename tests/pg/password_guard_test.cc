// The register's password never reaches a server in clear. A fake server on
// 127.0.0.1 speaks the start of PostgreSQL's protocol: it turns TLS down,
// reads the start-up message, asks for the password the way the case says,
// and keeps every byte the client sends after that.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_cases.h"
#include "pg/pg_server.h"
#include "support/error_kind.h"
#include "support/raw_socket.h"
#include "sync/register.h"

namespace sz::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string BigEndian(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// An authentication request: 'R', its length, the method and its data.
std::string AuthRequest(uint32_t method, const std::string& data = "") {
  return "R" + BigEndian(static_cast<uint32_t>(8 + data.size())) + BigEndian(method) + data;
}
const std::string kCleartext = AuthRequest(3);
const std::string kMd5 = AuthRequest(5, "salt");
const std::string kScram = AuthRequest(10, std::string("SCRAM-SHA-256\0\0", 15));

bool ReadExactly(SocketFd fd, std::string& out, size_t n) {
  out.clear();
  char buf[4096];
  while (out.size() < n) {
    if (!WaitReadable(fd, 5000)) return false;
    const long got = Receive(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
  return true;
}

// One connection at a time: TLS (and GSS encryption) turned down, the
// start-up message read, then `answer` sent piece by piece, 50 ms apart.
// What the client sends afterwards, until it closes, is kept.
class FakeServer {
 public:
  explicit FakeServer(std::vector<std::string> answer)
      : answer_(std::move(answer)), server_([this](SocketFd fd, const std::atomic<bool>&) { Serve(fd); }) {}

  DatabaseSettings Params(bool unprotected = false) const {
    DatabaseSettings p;
    p.DriverID = "PG";
    p.Server = "127.0.0.1";
    p.Port = std::to_string(server_.port());
    p.Database = "synczelcora";
    p.User = "agent";
    p.Password = PgServer::kAgentPassword;
    p.UnprotectedConnection = unprotected;
    return p;
  }

  // Everything the clients sent after being asked for the password.
  std::string Received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void Serve(SocketFd fd) {
    std::string head, body;
    for (;;) {
      if (!ReadExactly(fd, head, 4)) return;
      const uint32_t length = static_cast<unsigned char>(head[0]) << 24 | static_cast<unsigned char>(head[1]) << 16 |
                              static_cast<unsigned char>(head[2]) << 8 | static_cast<unsigned char>(head[3]);
      if (length < 8 || length > 10000 || !ReadExactly(fd, body, length - 4)) return;
      if (body.compare(0, 4, BigEndian(80877103)) == 0 || body.compare(0, 4, BigEndian(80877104)) == 0) {
        if (Send(fd, "N", 1) != 1) return;  // no TLS, no GSS encryption
        continue;
      }
      break;  // the start-up message
    }
    for (const std::string& piece : answer_) {
      if (Send(fd, piece.data(), piece.size()) != static_cast<long>(piece.size())) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    char buf[4096];
    while (WaitReadable(fd, 3000)) {
      const long n = Receive(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      received_.append(buf, static_cast<size_t>(n));
    }
  }

  std::vector<std::string> answer_;
  mutable std::mutex mutex_;
  std::string received_;
  RawServer server_;
};

// What the client sends when asked for the password over a connection
// without TLS, by how it is asked and what the settings allow.
TEST(PasswordGuard, NeverSentInClearUnlessTheSettingsAllowIt) {
  const struct {
    const char* name;
    std::vector<std::string> answer;
    bool allowed;          // CONEXAO_SEM_PROTECAO=1
    const char* error;     // in the message of the connection's failure
    bool password_sent;
  } cases[] = {
      {"password in clear", {kCleartext}, false, "asked for the password in clear over a connection without TLS",
       false},
      {"MD5 hash", {kMd5}, false, "asked for the password as an MD5 hash", false},
      {"request split over two sends", {kCleartext.substr(0, 6), kCleartext.substr(6)}, false,
       "asked for the password in clear", false},
      {"SCRAM offered, then the password in clear at once", {kScram + kCleartext}, false,
       "asked for the password in clear", false},
      // SCRAM goes on (its first message carries no password); this fake
      // server then hangs up.
      {"SCRAM", {kScram}, false, "server closed the connection unexpectedly", false},
      {"password in clear, allowed by the settings", {kCleartext}, true, "server closed the connection", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.answer);
    std::string message;
    const std::string kind = ThrownKind([&] {
      try {
        TConnection::Open(fake.Params(c.allowed), {.connect_timeout_ms = 5000});
      } catch (const std::exception& e) {
        message = e.what();
        throw;
      }
    });
    EXPECT_EQ(kind, "register unreachable");
    EXPECT_THAT(message, HasSubstr(c.error));
    EXPECT_THAT(message, Not(HasSubstr(PgServer::kAgentPassword)));
    const std::string received = fake.Received();
    EXPECT_EQ(received.find(PgServer::kAgentPassword) != std::string::npos, c.password_sent) << received;
    if (c.password_sent) {
      EXPECT_EQ(received.substr(0, 1), "p");  // the password message
    }
    if (std::string(c.name) == "SCRAM") {
      EXPECT_THAT(received, HasSubstr("SCRAM-SHA-256"));
    }
  }
}

// A whole run against a server that asks for the password in clear: each
// folder says why, nothing is uploaded or recorded, and the password is in
// no line and never reached the server.
TEST(PasswordGuard, WholeRunAgainstAServerAskingForThePasswordInClear) {
  FakeServer fake({kCleartext});
  FaultHarness h;
  TwoFolders f(h);
  PointRegisterAt(h, fake.Params());
  RunOutcome run = h.Step();
  EXPECT_TRUE(run.had_errors);
  EXPECT_TRUE(run.uploads.empty());
  EXPECT_TRUE(run.rows.empty());
  EXPECT_EQ(run.ErrorLines(), 2u) << Join(run.screen);
  EXPECT_TRUE(run.ScreenHas("CONEXAO_SEM_PROTECAO=1")) << Join(run.screen);
  for (const auto& lines : {run.screen, run.log}) {
    for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr(PgServer::kAgentPassword)));
  }
  EXPECT_THAT(fake.Received(), Not(HasSubstr(PgServer::kAgentPassword)));
}

// The bytes before authentication, judged.
TEST(PasswordGuard, AuthRequestsAreJudgedWhole) {
  const std::string error = "E" + BigEndian(10) + std::string("SFATAL\0\0", 6);
  const struct {
    const char* name;
    std::string bytes;
    AuthLook::Verdict verdict;
  } cases[] = {
      {"SCRAM", kScram, AuthLook::kSafe},
      {"authenticated, then the session's messages", AuthRequest(0) + "S" + BigEndian(5) + "x", AuthLook::kSafe},
      {"an error ends the attempt", error, AuthLook::kSafe},
      {"half a header", kCleartext.substr(0, 3), AuthLook::kMore},
      {"SCRAM not whole", kScram.substr(0, 12), AuthLook::kMore},
      {"password in clear", kCleartext, AuthLook::kRefuse},
      {"MD5", kMd5, AuthLook::kRefuse},
      {"SCRAM, then the password in clear", kScram + kCleartext, AuthLook::kRefuse},
      {"the middle of a message", kCleartext.substr(1), AuthLook::kRefuse},
      {"absurd length", "R" + BigEndian(1u << 30) + BigEndian(10), AuthLook::kRefuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LookAtAuthRequests(c.bytes).verdict, c.verdict) << c.name;
  }
}

// Inside TLS the password may be asked for in clear: a server that takes
// the agents' login only over TLS, with the password method, serves by
// default.
TEST(PasswordGuard, PasswordInClearGoesInsideTls) {
  PgServer* server = PgServer::Shared();
  if (!server) GTEST_SKIP() << PgServer::Unavailable();
  const std::string db = server->NewDatabase();
  const std::string role = "agent_tls", password = "Senha-Dentro-Do-TLS-4k2";
  server->Exec("postgres", "create role " + role + " login password '" + password + "'");
  server->Exec(db, "grant select, insert on arquivos to " + role);
  SelfSigned cert;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, cert.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const std::string key(data, static_cast<size_t>(BIO_get_mem_data(bio, &data)));
  BIO_free(bio);
  server->SetTls(cert.pem, key,
                 "hostssl all " + role + " 127.0.0.1/32 password\nhost all " + role + " 127.0.0.1/32 reject\n");
  struct TlsOff {
    PgServer* server;
    ~TlsOff() { server->SetTls("", "", ""); }
  } off{server};

  FaultHarness h;
  DatabaseSettings params = server->AgentParams(db);
  params.User = role;
  params.Password = password;
  PointRegisterAt(h, params);
  h.UseRegister(std::make_unique<PgStore>(*server, db));
  TwoFolders f(h);
  ExpectCleanRun(h.Step(), {f.sent_a, f.sent_b});
  // Without TLS the same login is refused by the server: the run above went
  // through TLS.
  ::setenv("PGSSLMODE", "disable", 1);
  std::string message;
  try {
    TConnection::Open(params);
  } catch (const std::exception& e) {
    message = e.what();
  }
  ::unsetenv("PGSSLMODE");
  EXPECT_THAT(message, HasSubstr("no encryption"));
}

// Allowed by the settings, a connection without TLS works and the log says
// once per program start that it is not protected.
TEST(PasswordGuard, UnprotectedConnectionIsLoggedOncePerStart) {
  PgServer* server = PgServer::Shared();
  if (!server) GTEST_SKIP() << PgServer::Unavailable();
  const std::string db = server->NewDatabase();
  FaultHarness h;
  DatabaseSettings params = server->AgentParams(db);
  params.UnprotectedConnection = true;
  PointRegisterAt(h, params);
  h.UseRegister(std::make_unique<PgStore>(*server, db));
  TwoFolders f(h);
  const std::string notice = "CONEXÃO SEM PROTEÇÃO (CONEXAO_SEM_PROTECAO=1)";
  RunOutcome first = h.Step();
  ExpectCleanRun(first, {f.sent_a, f.sent_b});
  EXPECT_EQ(first.LogCount(notice), 1u) << Join(first.log);
  EXPECT_EQ(h.Step().LogCount(notice), 0u);
  // After a new start, a run that connects (a new document: the others the
  // register confirmed already) says it again.
  WriteFile(f.nfe + "/c.xml", SampleXml(3));
  const RouteHash sent_c{kNfeRoute, Sha1Hex(SampleXml(3))};
  h.NewProgramStart();
  EXPECT_EQ(h.Step().LogCount(notice), 1u);

  // Without the setting the same server (SCRAM, no TLS) serves, and nothing
  // is said.
  PointRegisterAt(h, server->AgentParams(db));
  h.NewProgramStart();
  RunOutcome plain = h.Step();
  ExpectCleanRun(plain, {f.sent_a, f.sent_b, sent_c});
  EXPECT_EQ(plain.LogCount(notice), 0u);
}

}  // namespace
}  // namespace sz::test
