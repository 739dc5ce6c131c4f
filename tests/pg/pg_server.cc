/*
 * Runs a PostgreSQL 15 server for the tests out of its own directory: initdb creates the cluster,
 * and a postmaster listens on a free loopback port and on a Unix socket in that directory, running
 * as nobody when the process is root. All forks go through one Launcher thread, so the server's
 * parent-death signal is tied to that thread's lifetime. Start, Stop, Freeze and Thaw drive the
 * postmaster and its children with signals, and pid_ and frozen_ record their state. Query and
 * Exec connect as the postgres superuser over the socket. PgStore::Rows briefly brings a stopped
 * or frozen server back to read the register, and PointRegisterAt writes the BANCO settings the
 * program reads.
 */
#include "pg/pg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "config/settings_file.h"

namespace sz::test {
namespace {

// The uid and gid the server runs as when the tests run as root; the postgres binary refuses to
// run as root.
constexpr uid_t kNobody = 65534;

// Binding to port 0 lets the kernel choose an unused loopback port, which getsockname reads back.
// The socket is closed before returning so that postgres can bind the same port.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Gives the last 4000 characters of a log, for error messages; an unreadable file gives an empty
// string so that building an error report cannot itself throw.
std::string Tail(const std::string& path) {
  try {
    std::string text = ReadFile(path);
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  } catch (...) {
    return "";
  }
}

// Lets a unique_ptr finish the libpq connection on every path out of Query, including a throw.
struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};

}  // namespace

// An empty result means either binary is missing; the constructor treats that as "not installed".
std::string PgBinDir() {
  const std::string dir = "/usr/lib/postgresql/15/bin";
  return Exists(dir + "/postgres") && Exists(dir + "/initdb") ? dir : "";
}

// Runs jobs on one thread that lives as long as the server: the server's
// parent-death signal follows that thread.
struct PgServer::Launcher {
  // thread_ is declared last, so the mutex, condition variable and queue already exist when Loop
  // starts.
  Launcher() : thread_([this] { Loop(); }) {}
  // stop_ is set under the lock so Loop cannot miss it. Loop only returns once the queue is empty,
  // so jobs already queued still run.
  ~Launcher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Blocks the caller until the job has run on the launcher thread and rethrows its exception
  // there. The job captures error and done by reference, which holds only because Run waits for
  // it.
  void Run(std::function<void()> job) {
    std::exception_ptr error;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([&] {
        try {
          job();
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard l(mutex_);
        done = true;
        cv_.notify_all();
      });
    }
    cv_.notify_all();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done; });
    if (error) std::rethrow_exception(error);
  }

 private:
  // The lock is released while a job runs; otherwise the job's own lock on mutex_ to set done
  // would deadlock.
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

// launcher_ is built first because Spawn needs it; the port is chosen only after initdb has
// succeeded.
PgServer::PgServer() : launcher_(std::make_unique<Launcher>()) {
  if (PgBinDir().empty()) throw std::runtime_error("PostgreSQL 15 is not installed (scripts/install-deps)");
  data_dir_ = dir_ / "data";
  socket_dir_ = dir_.path();
  log_path_ = dir_ / "server.log";
  const std::string pwfile = dir_ / "pwfile";
  WriteFile(pwfile, "superuser-secret\n");
  if (::geteuid() == 0) {
    ::chown(dir_.path().c_str(), kNobody, kNobody);
    ::chown(pwfile.c_str(), kNobody, kNobody);
  }
  // Local socket logins are trusted, so Query needs no password; TCP logins use scram-sha-256, so
  // the agent role must authenticate over 127.0.0.1.
  Spawn({PgBinDir() + "/initdb", "-D", data_dir_, "-U", "postgres", "--auth-local=trust",
         "--auth-host=scram-sha-256", "--pwfile=" + pwfile, "-E", "UTF8", "--no-locale", "--no-sync"},
        dir_ / "initdb.log", false);
  port_ = FreePort();
  Start();
  Exec("postgres", std::string("create role ") + kAgentRole + " login password '" + kAgentPassword + "'");
}

// Errors from Stop are swallowed. The launcher is destroyed only after the server has been waited
// for, so the death signal cannot fire early.
PgServer::~PgServer() {
  try {
    Stop();
  } catch (...) {
  }
  launcher_.reset();
}

namespace {

// Tries dropping to nobody in a forked child, so the test process keeps root. A process that is
// not root needs no drop.
bool CanDropRoot() {
  if (::geteuid() != 0) return true;
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(::setresgid(kNobody, kNobody, kNobody) == 0 && ::setresuid(kNobody, kNobody, kNobody) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Set only by Shared when the drop fails; it is the message tests pass to GTEST_SKIP.
std::string g_unavailable;

}  // namespace

const std::string& PgServer::Unavailable() { return g_unavailable; }

// The root check runs once per process; after it passes, the server is built on the first call and
// shared by every test.
PgServer* PgServer::Shared() {
  static const bool can_run = [] {
    if (!CanDropRoot()) {
      g_unavailable = "the PostgreSQL server cannot run as root, and root's privileges cannot be dropped here "
                      "(setresuid refused)";
      return false;
    }
    return true;
  }();
  if (!can_run) return nullptr;
  static PgServer server;
  return &server;
}

// Runs argv as nobody (when root). keep: the process is the server, left
// running; otherwise it is waited for and must succeed.
void PgServer::Spawn(const std::vector<std::string>& argv, const std::string& log, bool keep) {
  // These pointers refer into argv, which outlives the job because Run blocks until it finishes.
  std::vector<char*> args;  // made before fork: the child may not allocate
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  launcher_->Run([&] {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::setpgid(0, 0);
      // The groups and gid must be dropped before the uid: once the uid is nobody, the gid can no
      // longer change. Exit code 126 marks a failed drop.
      if (::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
           ::setresuid(kNobody, kNobody, kNobody) != 0)) {
        ::_exit(126);
      }
      // Set after the change of user, which clears it.
      ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
      // stdin reads from /dev/null; stdout and stderr append to the log that error messages quote.
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // Working directory is the socket directory, which nobody owns when root.
      if (::chdir(socket_dir_.c_str()) != 0) ::_exit(126);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // For the server, the child is recorded and left running; Stop waits for it later.
    if (keep) {
      pid_ = pid;
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Any signal death or non-zero exit throws, with the end of the log attached.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error(argv[0] + " failed (status " + std::to_string(status) + "):\n" + Tail(log));
    }
  });
}

void PgServer::Start() {
  // Does nothing while a server is already recorded. fsync, synchronous_commit and
  // full_page_writes are off because durability is not needed here.
  if (pid_ > 0) return;
  Spawn({PgBinDir() + "/postgres", "-D", data_dir_, "-p", std::to_string(port_), "-k", socket_dir_, "-c",
         "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
         "full_page_writes=off", "-c", "max_connections=60", "-c", "shared_buffers=32MB"},
        log_path_, true);
  WaitReady();
}

// Pings over the Unix socket every 50 ms for up to 60 s. If the postmaster has already exited,
// pid_ is cleared and the log tail is thrown instead of waiting out the deadline.
void PgServer::WaitReady() {
  const std::string port = std::to_string(port_);
  const char* keys[] = {"host", "port", "dbname", "user", "connect_timeout", nullptr};
  const char* values[] = {socket_dir_.c_str(), port.c_str(), "postgres", "postgres", "2", nullptr};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (PQpingParams(keys, values, 0) != PQPING_OK) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the PostgreSQL server ended at start:\n" + Tail(log_path_));
    }
    if (std::chrono::steady_clock::now() > until) {
      throw std::runtime_error("the PostgreSQL server did not start:\n" + Tail(log_path_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PgServer::Stop() {
  if (pid_ <= 0) return;
  // Thaws first, so that stopped processes can act on the shutdown signal.
  Thaw();
  ::kill(pid_, SIGINT);  // fast shutdown
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Cleared so that a later Start spawns a new server.
  pid_ = -1;
}

namespace {

// The server's processes: the postmaster and its children (each child is in
// a session of its own, so a signal to the process group misses them).
std::vector<pid_t> ServerProcesses(pid_t postmaster) {
  std::vector<pid_t> out{postmaster};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = ReadFile(entry.path().string() + "/stat");
    } catch (...) {
      continue;
    }
    // pid (comm) state ppid ...
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == postmaster) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

}  // namespace

// frozen_ lets PgStore::Rows know to thaw and refreeze around its read.
void PgServer::Freeze() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);  // first: no new children meanwhile
  for (pid_t p : ServerProcesses(pid_)) ::kill(p, SIGSTOP);
  frozen_ = true;
}

void PgServer::Thaw() {
  if (pid_ <= 0) return;
  for (pid_t p : ServerProcesses(pid_)) ::kill(p, SIGCONT);
  frozen_ = false;
}

// The original pg_hba.conf is cached on the first call, so each call puts hba_first in front of
// that original and earlier entries do not accumulate. An empty certificate turns TLS off again.
void PgServer::SetTls(const std::string& cert_pem, const std::string& key_pem, const std::string& hba_first) {
  const std::string hba = data_dir_ + "/pg_hba.conf";
  if (hba_.empty()) hba_ = ReadFile(hba);
  const bool on = !cert_pem.empty();
  WriteFile(hba, hba_first + hba_);
  if (on) {
    for (const auto& [name, pem] : {std::pair{"server.crt", cert_pem}, std::pair{"server.key", key_pem}}) {
      const std::string path = data_dir_ + "/" + name;
      WriteFile(path, pem);
      ::chmod(path.c_str(), 0600);
      if (::geteuid() == 0) ::chown(path.c_str(), kNobody, kNobody);
    }
    Exec("postgres", "alter system set ssl = on");
  } else {
    Exec("postgres", "alter system reset ssl");
  }
  Exec("postgres", "select pg_reload_conf()");
  // The reload takes effect asynchronously, so "show ssl" is polled for up to 10 s until it
  // matches.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Query("postgres", "show ssl").at(0).at(0) != (on ? "on" : "off")) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the server did not reload:\n" + Tail(log_path_));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Opens a new superuser connection over the Unix socket for each call. Only row-returning results
// fill the vector; commands give an empty one.
std::vector<std::vector<std::string>> PgServer::Query(const std::string& database, const std::string& sql) const {
  const std::string port = std::to_string(port_);
  const char* keys[] = {"host", "port", "dbname", "user", "connect_timeout", nullptr};
  const char* values[] = {socket_dir_.c_str(), port.c_str(), database.c_str(), "postgres", "10", nullptr};
  std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectdbParams(keys, values, 0));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("test server: ") + PQerrorMessage(conn.get()));
  }
  PGresult* r = PQexec(conn.get(), sql.c_str());
  ExecStatusType status = PQresultStatus(r);
  std::vector<std::vector<std::string>> rows;
  if (status == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::string> row;
      for (int j = 0; j < PQnfields(r); ++j) row.emplace_back(PQgetvalue(r, i, j));
      rows.push_back(std::move(row));
    }
  }
  // The error text is copied before PQclear frees the result it lives in.
  std::string error = PQresultErrorMessage(r);
  PQclear(r);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) throw std::runtime_error("test server: " + error);
  return rows;
}

void PgServer::Exec(const std::string& database, const std::string& sql) const { Query(database, sql); }

// The counter gives register1, register2, and so on, within one server. The agent role gets only
// select and insert.
std::string PgServer::NewDatabase(bool unique_index) {
  std::string name = "register" + std::to_string(++databases_);
  Exec("postgres", "create database " + name);
  Exec(name, "create table arquivos (path text, hash text)");
  if (unique_index) Exec(name, "create unique index arquivos_path_hash on arquivos (path, hash)");
  Exec(name, std::string("grant select, insert on arquivos to ") + kAgentRole);
  return name;
}

DatabaseSettings PgServer::AgentParams(const std::string& database) const {
  DatabaseSettings p;
  p.DriverID = "PG";
  p.Server = "127.0.0.1";
  p.Port = std::to_string(port_);
  p.Database = database;
  p.User = kAgentRole;
  p.Password = kAgentPassword;
  return p;
}

// Starts or thaws the server only for the read, then restores the earlier state: it refreezes
// before stopping again, the reverse of how it was brought back.
std::vector<RegisterRow> PgStore::Rows() const {
  const bool stopped = !server_.Running(), frozen = server_.Frozen();
  if (stopped) server_.Start();
  if (frozen) server_.Thaw();
  std::vector<RegisterRow> rows;
  try {
    for (auto& r : server_.Query(database_, "select path, hash from arquivos order by path, hash")) {
      rows.push_back({r[0], r[1]});
    }
  } catch (const std::exception&) {
    // no table (a fault case took it away): no rows
  }
  if (frozen) server_.Freeze();
  if (stopped) server_.Stop();
  return rows;
}

// Each field is written to the BANCO section; an unprotected connection is written as "1",
// otherwise as empty. LoadDatabaseParams then reloads the settings so the next run uses them.
void PointRegisterAt(SyncHarness& harness, const DatabaseSettings& params) {
  SettingsFile ini(harness.home().IniPath());
  ini.WriteString("BANCO", "DRIVERID", params.DriverID);
  ini.WriteString("BANCO", "SERVER", params.Server);
  ini.WriteString("BANCO", "PORT", params.Port);
  ini.WriteString("BANCO", "DATABASE", params.Database);
  ini.WriteString("BANCO", "USER", params.User);
  ini.WriteString("BANCO", "PASSWORD", params.Password);
  ini.WriteString("BANCO", "CONEXAO_SEM_PROTECAO", params.UnprotectedConnection ? "1" : "");
  LoadDatabaseParams();
}

}  // namespace sz::test
