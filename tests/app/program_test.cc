// The program as a process: options, the command-line modes and the single
// instance guard. Each case runs a copy of the program placed in a temp
// folder, so its settings file and LOG folder live there.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>

#include <QProcess>
#include <QTest>

#include "support/temp_dir.h"
#include "support/test_portal.h"

using namespace sz::test;

namespace {

// The rows of the register at `db`, or -1 when it cannot be read.
int RegisterRows(const std::string& db) {
  sqlite3* handle = nullptr;
  int rows = -1;
  if (sqlite3_open(db.c_str(), &handle) == SQLITE_OK) {
    sqlite3_exec(
        handle, "select count(*) from arquivos",
        [](void* out, int, char** values, char**) {
          *static_cast<int*>(out) = std::atoi(values[0]);
          return 0;
        },
        &rows, nullptr);
  }
  sqlite3_close(handle);
  return rows;
}

struct Copy {
  Copy() {
    const char* program = std::getenv("SZ_PROGRAM");
    if (!program) throw std::runtime_error("SZ_PROGRAM is not set");
    path = home.path() + "/synczelcora";
    std::filesystem::copy_file(program, path);
    MakeDirs(runtime.path());
  }
  // A session of our own: the lock file goes to our XDG_RUNTIME_DIR.
  QProcessEnvironment Env(bool display = true) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.path()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(home.path() + "/config"));
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    if (display) env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
  }
  void Start(QProcess& p, const QStringList& args, bool display = true) const {
    p.setProcessEnvironment(Env(display));
    p.start(QString::fromStdString(path), args);
  }
  TempDir home;
  TempDir runtime;
  std::string path;
};

struct Result {
  int status = -1;
  QString out;
  QString err;
};

Result Run(const Copy& copy, const QStringList& args) {
  QProcess p;
  copy.Start(p, args);
  Result r;
  if (!p.waitForFinished(120000)) {
    p.kill();
    p.waitForFinished();
    return r;
  }
  r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

// Waits until the process has written `text` on standard output.
bool WaitForOutput(QProcess& p, QString& seen, const QString& text) {
  return QTest::qWaitFor(
      [&] {
        seen += QString::fromUtf8(p.readAllStandardOutput());
        return seen.contains(text) || p.state() == QProcess::NotRunning;
      },
      60000) &&
         seen.contains(text);
}

}  // namespace

class ProgramTest : public QObject {
  Q_OBJECT
 private slots:
  void OptionsAnswerAsUsual();
  void OnceRunsOneRunAndSaysHowItWent();
  void OnceFailsWhileThePortalRefuses();
  void SecondCopyIsRefusedWhileTheFirstRuns();
  void ThreeCopiesDeliverEachDocumentOnce();
  void WithoutDisplayItRunsHeadlessUntilSigterm();
  void SigtermDuringAnUploadEndsWithoutWaitingForThePortal();
  void ClosedStandardOutputDoesNotStopTheRun();
};

void ProgramTest::OptionsAnswerAsUsual() {
  Copy copy;
  Result help = Run(copy, {"--help"});
  QCOMPARE(help.status, 0);
  QVERIFY(help.out.startsWith("Usage: synczelcora"));
  QVERIFY(help.out.contains("--headless"));
  // The exit codes of --once are documented.
  for (const char* code : {"  0  every document was sent or already sent", "  1  the portal refused a document",
                           "  2  the options were not understood", "  3  another copy is already running"}) {
    QVERIFY2(help.out.contains(QString::fromUtf8(code)), code);
  }

  Result version = Run(copy, {"--version"});
  QCOMPARE(version.status, 0);
  QVERIFY(version.out.startsWith("synczelcora "));

  for (const QStringList& wrong : {QStringList{"--bogus"}, QStringList{"--once", "--headless"}, QStringList{"x"}}) {
    Result r = Run(copy, wrong);
    QCOMPARE(r.status, 2);
    QVERIFY2(r.err.contains("Usage: synczelcora"), qPrintable(r.err));
    QVERIFY(r.out.isEmpty());
  }
  // No option was taken as a reason to start: no log was written.
  QVERIFY(!Exists(copy.home.path() + "/LOG"));
}

void ProgramTest::OnceRunsOneRunAndSaysHowItWent() {
  Copy copy;
  // Nothing configured (the settings first-run-defaults writes: folders and
  // URL empty): what is missing is said on screen and in the log, then the
  // summary; a scheduled run must not take this for success. The register
  // is there, as first-run-defaults makes it.
  {
    sqlite3* handle = nullptr;
    QCOMPARE(sqlite3_open((copy.home.path() + "/synczelcora.db").c_str(), &handle), SQLITE_OK);
    QCOMPARE(sqlite3_exec(handle, "create table arquivos (path text, hash text)", nullptr, nullptr, nullptr),
             SQLITE_OK);
    sqlite3_close(handle);
  }
  WriteFile(copy.home.path() + "/synczelcora.ini",
            "[DATA]\nnfenfce_upload_xml_1=\ncte_upload_xml=\n[WEBSERVICE]\nUrl=\n"
            "[BANCO]\nDRIVERID=SQLite\nDATABASE=synczelcora.db\n");
  Result nothing = Run(copy, {"--once"});
  QCOMPARE(nothing.status, 1);
  const QStringList lines = nothing.out.split('\n');
  QCOMPARE(lines.size(), 11);  // start, two errors (text, time) and the summary, with their empty lines, and the final line end
  QVERIFY(lines[0].endsWith(QString::fromUtf8(" - Iniciando a Aplicação.")));
  QVERIFY2(lines[2].startsWith(QString::fromUtf8("Ocorreu um erro: Nenhuma pasta configurada: nada será enviado.")),
           qPrintable(lines[2]));
  QVERIFY2(lines[5].startsWith(QString::fromUtf8("Ocorreu um erro: URL do portal não configurada: nada será enviado.")),
           qPrintable(lines[5]));
  QVERIFY2(lines[8].endsWith(QString::fromUtf8(
               " - Enviados: 0 · Recusados: 0 · XML inválido: 0 · Já enviados: 0 · Pastas com erro: 0")),
           qPrintable(lines[8]));
  QVERIFY(!nothing.out.contains(QString::fromUtf8("Caminho Inválido")));
  std::string log;
  for (const auto& name : ListDir(copy.home.path() + "/LOG")) log += ReadFile(copy.home.path() + "/LOG/" + name);
  for (const char* said : {"-ERRO-Class: TProcessa.Execute-mensagem: ERRO: Nenhuma pasta configurada",
                           "-ERRO-Class: TProcessa.Execute-mensagem: ERRO: URL do portal não configurada"}) {
    QVERIFY2(log.find(said) != std::string::npos, said);
  }

  // A folder holding a document but no register: that folder ends in an error.
  WriteFile(copy.home.path() + "/xml/a.xml", SampleXml(1));
  WriteFile(copy.home.path() + "/synczelcora.ini",
            "[DATA]\ncte_upload_xml=" + copy.home.path() + "/xml\n[WEBSERVICE]\nUrl=http://127.0.0.1:9/\n"
            "[BANCO]\nDRIVERID=SQLite\nDATABASE=" + copy.home.path() + "/nao-existe/registro.db\n");
  Result failed = Run(copy, {"--once"});
  QCOMPARE(failed.status, 1);
  QVERIFY2(failed.out.contains("Ocorreu um erro: "), qPrintable(failed.out));
}

// A portal that turns the document down: --once says so and fails, until
// the portal accepts it.
void ProgramTest::OnceFailsWhileThePortalRefuses() {
  Copy copy;
  TestPortal portal;
  PortalReply not_found;
  not_found.status = 404;
  not_found.content_type = "text/html";
  not_found.body = "<html><h1>Not Found</h1></html>";
  portal.AlwaysReply(not_found);
  const std::string db = copy.home.path() + "/registro.db";
  sqlite3* handle = nullptr;
  QCOMPARE(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  QCOMPARE(sqlite3_exec(handle, "create table arquivos (path text, hash text)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
  WriteFile(copy.home.path() + "/xml/a.xml", SampleXml(1));
  WriteFile(copy.home.path() + "/synczelcora.ini",
            "[DATA]\nnfenfce_upload_xml_1=" + copy.home.path() + "/xml\n[WEBSERVICE]\nUrl=" + portal.BaseUrl() +
                "\n[BANCO]\nDRIVERID=SQLite\nDATABASE=registro.db\n");

  Result refused = Run(copy, {"--once"});
  QCOMPARE(refused.status, 1);
  QVERIFY2(refused.out.contains(QString::fromUtf8(
               "O endereço do portal responde com uma página da web (HTTP 404, título: \"\"): provavelmente não é o "
               "endereço do portal.")),
           qPrintable(refused.out));
  QVERIFY2(refused.out.contains(QString::fromUtf8(
               "Enviados: 0 · Recusados: 1 · XML inválido: 0 · Já enviados: 0 · Pastas com erro: 0")),
           qPrintable(refused.out));
  QCOMPARE(portal.Uploads().size(), size_t(1));

  portal.AlwaysReply(PortalReply{});
  Result accepted = Run(copy, {"--once"});
  QCOMPARE(accepted.status, 0);
  QVERIFY2(accepted.out.contains(QString::fromUtf8("Enviados: 1 · Recusados: 0")), qPrintable(accepted.out));
  QCOMPARE(portal.Uploads().size(), size_t(2));

  // A document over the size limit is not delivered: --once fails while the
  // limit keeps it back, and succeeds once the limit lets it go.
  std::string big = SampleXml(2);
  big.insert(big.size() - 1, "<!--" + std::string((1 << 20) + 10, 'x') + "-->");
  WriteFile(copy.home.path() + "/xml/grande.xml", big);
  const std::string settings = ReadFile(copy.home.path() + "/synczelcora.ini");
  WriteFile(copy.home.path() + "/synczelcora.ini", settings + "[config]\nMaxDocumentMiB=1\n");
  Result too_large = Run(copy, {"--once"});
  QCOMPARE(too_large.status, 1);
  QVERIFY2(too_large.out.contains(QString::fromUtf8("Pastas com erro: 0 · Maiores que o limite: 1")),
           qPrintable(too_large.out));
  QCOMPARE(portal.Uploads().size(), size_t(2));
  WriteFile(copy.home.path() + "/synczelcora.ini", settings + "[config]\nMaxDocumentMiB=2\n");
  Result within = Run(copy, {"--once"});
  QCOMPARE(within.status, 0);
  QCOMPARE(portal.Uploads().size(), size_t(3));
}

void ProgramTest::SecondCopyIsRefusedWhileTheFirstRuns() {
  Copy copy;
  QProcess first;
  copy.Start(first, {"--headless"});
  QString seen;
  QVERIFY2(WaitForOutput(first, seen, "Iniciando"), qPrintable(seen));

  for (const QStringList& args : {QStringList{"--once"}, QStringList{"--headless"}}) {
    Result second = Run(copy, args);
    QCOMPARE(second.status, 3);
    QVERIFY2(second.err.contains(QString::fromUtf8("Já existe uma instância da aplicação em execução.")),
             qPrintable(second.err));
    QVERIFY(second.out.isEmpty());
  }
  QCOMPARE(first.state(), QProcess::Running);  // the first copy is untouched

  first.terminate();  // SIGTERM
  QVERIFY(first.waitForFinished(60000));
  QCOMPARE(first.exitStatus(), QProcess::NormalExit);
  QCOMPARE(first.exitCode(), 0);

  // The session is free again: the run is made (and, nothing being
  // configured, says so and fails).
  Result after = Run(copy, {"--once"});
  QCOMPARE(after.status, 1);
  QVERIFY2(after.out.contains(QString::fromUtf8("Nenhuma pasta configurada")), qPrintable(after.out));
}

// Three copies started at once on one register deliver each document once,
// whatever their sessions look like: the session lock keeps copies of one
// session apart, and the lock beside the register keeps apart copies that
// the session lock cannot see (other sessions, other users). A lock file in
// /tmp, which anyone could create first, plays no part.
void ProgramTest::ThreeCopiesDeliverEachDocumentOnce() {
  enum Session { kOwnRuntimeFolders, kRuntimeFolderUnusable, kNoRuntimeFolder, kNoRuntimeFolderTmpLockHeld };
  struct Case {
    const char* name;
    Session session;
  };
  const Case cases[] = {
      {"each_copy_its_own_runtime_folder", kOwnRuntimeFolders},
      {"runtime_folder_under_a_regular_file", kRuntimeFolderUnusable},
      {"no_runtime_folder", kNoRuntimeFolder},
      {"no_runtime_folder_and_a_tmp_lock_held_by_another", kNoRuntimeFolderTmpLockHeld},
  };
  constexpr int kDocuments = 200;
  for (const Case& c : cases) {
    Copy copy;
    TestPortal portal;
    // Slow enough answers that the three runs overlap.
    portal.SetHandler([](const ReceivedRequest&) {
      PortalReply reply;
      reply.delay_ms = 5;
      return reply;
    });
    const std::string db = copy.home.path() + "/registro.db";
    sqlite3* handle = nullptr;
    QCOMPARE(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    QCOMPARE(sqlite3_exec(handle, "create table arquivos (path text, hash text)", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < kDocuments; ++i) WriteFile(copy.home.path() + "/xml/" + std::to_string(i) + ".xml", SampleXml(i));
    WriteFile(copy.home.path() + "/synczelcora.ini",
              "[DATA]\nnfenfce_upload_xml_1=" + copy.home.path() + "/xml\n[WEBSERVICE]\nUrl=" + portal.BaseUrl() +
                  "\n[BANCO]\nDRIVERID=SQLite\nDATABASE=registro.db\n");
    TempDir home, runtimes;
    WriteFile(runtimes.path() + "/plain", "x");
    const std::string tmp_lock = "/tmp/SyncZelcora-" + std::to_string(::geteuid()) + ".lock";
    int held = -1;
    if (c.session == kNoRuntimeFolderTmpLockHeld) {
      // Held here, or already by someone else: either way not ours to take.
      held = ::open(tmp_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (held >= 0) ::flock(held, LOCK_EX | LOCK_NB);
    }

    QProcess copies[3];
    for (int i = 0; i < 3; ++i) {
      QProcessEnvironment env = copy.Env(/*display=*/false);
      env.insert("HOME", QString::fromStdString(home.path()));
      const std::string own = runtimes.path() + "/" + std::to_string(i);
      switch (c.session) {
        case kOwnRuntimeFolders:
          MakeDirs(own);
          ::chmod(own.c_str(), 0700);
          env.insert("XDG_RUNTIME_DIR", QString::fromStdString(own));
          break;
        case kRuntimeFolderUnusable:
          env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtimes.path() + "/plain/run"));
          break;
        case kNoRuntimeFolder:
        case kNoRuntimeFolderTmpLockHeld:
          env.remove("XDG_RUNTIME_DIR");
          break;
      }
      copies[i].setProcessEnvironment(env);
      copies[i].start(QString::fromStdString(copy.path), {"--once"});
    }
    int delivered = 0, skipped = 0, refused_to_start = 0;
    for (QProcess& p : copies) {
      QVERIFY2(p.waitForFinished(120000), c.name);
      const QString out = QString::fromUtf8(p.readAllStandardOutput());
      const QString err = QString::fromUtf8(p.readAllStandardError());
      QVERIFY2(!err.contains(QString::fromUtf8("Não foi possível verificar")), qPrintable(err));
      if (p.exitCode() == 3) {
        QVERIFY2(err.contains(QString::fromUtf8("Já existe uma instância")), qPrintable(err));
        ++refused_to_start;
      } else if (out.contains(QString::fromUtf8("esta rodada foi pulada."))) {
        QCOMPARE(p.exitCode(), 0);
        ++skipped;
      } else {
        QVERIFY2(p.exitCode() == 0, qPrintable(out + err));
        ++delivered;
      }
    }
    if (held >= 0) ::close(held);
    // Separate sessions never see each other's session lock.
    if (c.session == kOwnRuntimeFolders) QCOMPARE(refused_to_start, 0);
    QVERIFY2(delivered >= 1, c.name);

    std::set<std::string> contents;
    for (const Upload& u : portal.Uploads()) contents.insert(u.content);
    QCOMPARE(int(portal.Uploads().size()), kDocuments);
    QCOMPARE(int(contents.size()), kDocuments);
    sqlite3_stmt* count = nullptr;
    QCOMPARE(sqlite3_prepare_v2(handle, "select count(*), count(distinct hash) from arquivos", -1, &count, nullptr),
             SQLITE_OK);
    QCOMPARE(sqlite3_step(count), SQLITE_ROW);
    QCOMPARE(sqlite3_column_int(count, 0), kDocuments);
    QCOMPARE(sqlite3_column_int(count, 1), kDocuments);
    sqlite3_finalize(count);
    sqlite3_close(handle);
  }
}

void ProgramTest::WithoutDisplayItRunsHeadlessUntilSigterm() {
  Copy copy;
  QProcess p;
  copy.Start(p, {}, /*display=*/false);
  QString seen;
  QVERIFY2(WaitForOutput(p, seen, QString::fromUtf8("Pastas com erro: 0")), qPrintable(seen));
  p.terminate();
  QVERIFY(p.waitForFinished(60000));
  QCOMPARE(p.exitStatus(), QProcess::NormalExit);
  QCOMPARE(p.exitCode(), 0);
  QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains("no display available"));
}

// The portal holds its answer; SIGTERM ends the program while it still does:
// the upload is aborted, nothing is recorded, the log says so, and the next
// start delivers the document.
void ProgramTest::SigtermDuringAnUploadEndsWithoutWaitingForThePortal() {
  Copy copy;
  TestPortal portal;
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  std::atomic<bool> answered_first{false};
  portal.SetHandler([&](const ReceivedRequest&) {
    if (first.exchange(false)) {
      reached.set_value();
      // Bounded, so a program that waited for the answer is caught below
      // rather than left hanging.
      released.wait_for(std::chrono::seconds(20));
      answered_first = true;
    }
    return PortalReply{};
  });
  const std::string db = copy.home.path() + "/registro.db";
  sqlite3* handle = nullptr;
  QCOMPARE(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  QCOMPARE(sqlite3_exec(handle, "create table arquivos (path text, hash text)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
  WriteFile(copy.home.path() + "/xml/a.xml", SampleXml(1));
  WriteFile(copy.home.path() + "/synczelcora.ini",
            "[DATA]\nnfenfce_upload_xml_1=" + copy.home.path() + "/xml\n[WEBSERVICE]\nUrl=" + portal.BaseUrl() +
                "\n[BANCO]\nDRIVERID=SQLite\nDATABASE=registro.db\n");

  QProcess p;
  copy.Start(p, {"--headless"});
  auto held = reached.get_future();
  QVERIFY(QTest::qWaitFor([&] { return held.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                          60000));
  p.terminate();  // SIGTERM
  QVERIFY(p.waitForFinished(60000));
  const bool ended_while_held = !answered_first;
  release.set_value();
  QVERIFY2(ended_while_held, "the program waited for the portal's answer");
  QCOMPARE(p.exitStatus(), QProcess::NormalExit);
  QCOMPARE(p.exitCode(), 0);

  const int rows = RegisterRows(db);
  QCOMPARE(rows, 0);
  bool interrupted = false;
  for (const auto& name : ListDir(copy.home.path() + "/LOG")) {
    interrupted = interrupted || ReadFile(copy.home.path() + "/LOG/" + name).find("INTERROMPIDO: ") != std::string::npos;
  }
  QVERIFY(interrupted);

  Result next = Run(copy, {"--once"});
  QCOMPARE(next.status, 0);
  QCOMPARE(portal.Uploads().size(), size_t(2));
}

// Standard output a pipe whose reader has gone (`synczelcora --once | head
// -n 1`): the run goes on to its end, with its log and its register, and
// says how it went by its status.
void ProgramTest::ClosedStandardOutputDoesNotStopTheRun() {
  enum Reader { kClosedAtStart, kHeadOneLine };
  for (Reader reader : {kClosedAtStart, kHeadOneLine}) {
    Copy copy;
    TestPortal portal;
    const std::string db = copy.home.path() + "/registro.db";
    sqlite3* handle = nullptr;
    QCOMPARE(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    QCOMPARE(sqlite3_exec(handle, "create table arquivos (path text, hash text)", nullptr, nullptr, nullptr),
             SQLITE_OK);
    sqlite3_close(handle);
    constexpr int kDocuments = 3;
    for (int i = 0; i < kDocuments; ++i) WriteFile(copy.home.path() + "/xml/" + std::to_string(i) + ".xml", SampleXml(i));
    WriteFile(copy.home.path() + "/synczelcora.ini",
              "[DATA]\nnfenfce_upload_xml_1=" + copy.home.path() + "/xml\n[WEBSERVICE]\nUrl=" + portal.BaseUrl() +
                  "\n[BANCO]\nDRIVERID=SQLite\nDATABASE=registro.db\n");

    // Made before the fork: the child only changes its descriptors and
    // signals, then runs the program.
    std::vector<std::string> env_text;
    for (const QString& e : copy.Env(false).toStringList()) env_text.push_back(e.toStdString());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    if (reader == kClosedAtStart) ::close(fds[0]);
    const pid_t pid = ::fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      if (reader == kHeadOneLine) ::close(fds[0]);
      ::close(fds[1]);
      ::signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever this process does
      const char* argv[] = {copy.path.c_str(), "--once", nullptr};
      ::execve(copy.path.c_str(), const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string first_line;
    if (reader == kHeadOneLine) {
      char c;
      while (::read(fds[0], &c, 1) == 1 && c != '\n') first_line += c;
      ::close(fds[0]);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 1200 && (ended = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) QTest::qWait(100);
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      QFAIL("the run did not end");
    }
    QVERIFY2(WIFEXITED(status), qPrintable(QString("ended by signal %1").arg(WIFSIGNALED(status) ? WTERMSIG(status) : 0)));
    QCOMPARE(WEXITSTATUS(status), 0);
    if (reader == kHeadOneLine) QVERIFY2(first_line.find(" - Iniciando a Aplicação.") != std::string::npos, first_line.c_str());

    QCOMPARE(portal.Uploads().size(), size_t(kDocuments));
    const int rows = RegisterRows(db);
    QCOMPARE(rows, kDocuments);
    std::string log;
    for (const auto& name : ListDir(copy.home.path() + "/LOG")) log += ReadFile(copy.home.path() + "/LOG/" + name);
    QVERIFY2(log.find("Enviados: 3 · Recusados: 0") != std::string::npos, log.c_str());
  }
}

QTEST_MAIN(ProgramTest)
#include "program_test.moc"
