// A throw-away PostgreSQL server for the tests of the shared register: a
// cluster made by initdb in a temp folder, run as the user nobody when the
// tests run as root (the server refuses root), listening on 127.0.0.1 on a
// free port and on a socket in that folder. One server serves the whole test
// program; each test takes a database of its own.
//
// The server is a child of a launcher thread that lives as long as the
// server object, and dies with it (parent-death signal), so a test program
// that crashes leaves no server behind.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "support/sync_harness.h"
#include "support/temp_dir.h"

namespace sz::test {

// Where the server's programs are; empty when PostgreSQL 15 is not installed.
std::string PgBinDir();

class PgServer {
 public:
  // The role the agents log in as, and its password.
  static constexpr char kAgentRole[] = "agent";
  static constexpr char kAgentPassword[] = "Senha-Do-Agente-7f3q";

  PgServer();   // initdb and start; throws std::runtime_error with the server's log
  ~PgServer();  // stops the server and removes the folder

  // The server of this test program, started at the first call. Null when
  // it cannot run here because root's privileges cannot be dropped (the
  // server refuses root); Unavailable() then says why. A server that fails
  // to start for any other reason throws.
  static PgServer* Shared();
  static const std::string& Unavailable();

  int Port() const { return port_; }
  const std::string& SocketDir() const { return socket_dir_; }
  const std::string& LogPath() const { return log_path_; }

  void Stop();     // fast shutdown; connections are cut
  void Start();    // again, on the same port
  void Freeze();   // SIGSTOP to every server process: connections stay, nothing answers
  void Thaw();
  bool Running() const { return pid_ > 0; }
  bool Frozen() const { return frozen_; }

  // A new database with the table arquivos (and, with `unique_index`, the
  // recommended unique index on (path, hash)), readable and insertable by
  // the agent role. Returns its name.
  std::string NewDatabase(bool unique_index = true);

  // Turns TLS on with a certificate and its key (PEM), with `hba_first`
  // put before the lines of pg_hba.conf; empty arguments turn it off and
  // restore pg_hba.conf. Returns once new connections see the change.
  void SetTls(const std::string& cert_pem, const std::string& key_pem, const std::string& hba_first);

  // As the superuser over the socket; throws with the server's message.
  void Exec(const std::string& database, const std::string& sql) const;
  std::vector<std::vector<std::string>> Query(const std::string& database, const std::string& sql) const;

  // BANCO settings for an agent of `database` over TCP.
  DatabaseSettings AgentParams(const std::string& database) const;

 private:
  void Spawn(const std::vector<std::string>& argv, const std::string& log, bool keep);
  void WaitReady();

  TempDir dir_;
  std::string data_dir_, socket_dir_, log_path_;
  int port_ = 0;
  pid_t pid_ = -1;  // the postmaster
  bool frozen_ = false;
  int databases_ = 0;
  std::string hba_;  // pg_hba.conf as initdb wrote it, once SetTls changed it
  struct Launcher;
  std::unique_ptr<Launcher> launcher_;
};

// The register rows and statements of one database of the shared server,
// for SyncHarness::UseRegister. A server stopped or frozen by a fault case
// is brought up for the look and put back as it was.
class PgStore : public RegisterStore {
 public:
  PgStore(PgServer& server, std::string database) : server_(server), database_(std::move(database)) {}
  std::vector<RegisterRow> Rows() const override;
  void Exec(const std::string& sql) const override { server_.Exec(database_, sql); }

 private:
  PgServer& server_;
  std::string database_;
};

// Writes BANCO of the harness's settings file for `params` and loads it.
void PointRegisterAt(SyncHarness& harness, const DatabaseSettings& params);

}  // namespace sz::test
