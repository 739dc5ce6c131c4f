// Sync runs driven by the window: the run at creation, the timer around it,
// refusals while a run is in progress, the screen lines from the worker, and
// the portal URL of a save used from the next run, and the tray's tooltip.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <QCheckBox>
#include <QLineEdit>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QPlainTextEdit>
#include <QTest>
#include <QToolButton>

#include "app/activity_indicator.h"
#include "core/main_presenter.h"
#include "app_fixture.h"
#include "config/settings_file.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "support/test_portal.h"
#include "sync/folders.h"

using sz::app::TForm1;
using namespace sz::test;

namespace {

// A register database with the table the program expects.
std::string MakeRegister(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create " + path);
  sqlite3_exec(db, "create table arquivos (path text, hash text)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

// A program home whose first NF-e folder holds one document and whose
// settings point at `url` and at a fresh register.
struct OneDocumentHome {
  explicit OneDocumentHome(const std::string& url) {
    folder = home.dir() + "/xml/NFe";
    WriteFile(folder + "/doc1.xml", SampleXml(1));
    WriteFile(home.IniPath(), "[DATA]\nnfenfce_upload_xml_1=" + folder + "\n[WEBSERVICE]\nUrl=" + url +
                                  "\n[BANCO]\nDRIVERID=SQLite\nDATABASE=" +
                                  MakeRegister(home.dir() + "/registro.db") + "\n");
  }
  ProgramHome home;
  std::string folder;
};

}  // namespace

class RunTest : public QObject {
  Q_OBJECT
 private slots:
  void RunAtCreationTurnsTheTimerOffThenOnAndRefusesASecondRun();
  void ScreenLogShowsEveryFolderInRunOrder();
  void LinesFromAnotherThreadArriveInOrder();
  void WindowGoingAwayReleasesAWaitingWorker();
  void SavedUrlAppliesFromTheNextRun();
  void TooltipShowsTheStateAndTheLastRun();
};

void RunTest::RunAtCreationTurnsTheTimerOffThenOnAndRefusesASecondRun() {
  TestPortal portal;
  PortalReply slow;
  slow.delay_ms = 1500;  // keeps the run in progress while we poke at it
  portal.AlwaysReply(slow);
  OneDocumentHome setup(portal.BaseUrl());
  DesktopSeams seams;

  TForm1 form;
  QVERIFY(form.FormCreated());
  QVERIFY(form.SyncRunning());
  // SyncStarted handled: indicator on, timer off.
  QVERIFY(QTest::qWaitFor([&] { return form.ActivityIndicator1->animate(); }, 10000));
  QVERIFY(form.SyncRunning());
  QVERIFY(!form.Timer1->isActive());

  form.Button1->click();
  QCOMPARE(seams.messages, QStringList{QString::fromUtf8("Já está executando.")});
  form.Timer1Timer();  // a tick during the run does nothing
  QCOMPARE(seams.messages.size(), 1);

  QVERIFY(WaitIdle(form));
  QVERIFY(!form.ActivityIndicator1->animate());
  QVERIFY(form.Timer1->isActive());
  QCOMPARE(form.Timer1->interval(), 30000);
  // One run only: a second worker would have sent the document again while
  // the first was still waiting for the portal.
  QCOMPARE(portal.Uploads().size(), size_t(1));

  // Once idle, the button starts a run again; the document is not re-sent.
  seams.messages.clear();
  form.Button1->click();
  QVERIFY(form.SyncRunning());
  QVERIFY(WaitIdle(form));
  QVERIFY(seams.messages.isEmpty());
  QCOMPARE(portal.Uploads().size(), size_t(1));
}

void RunTest::ScreenLogShowsEveryFolderInRunOrder() {
  TestPortal portal;
  OneDocumentHome setup(portal.BaseUrl());
  DesktopSeams seams;
  TForm1 form;
  QVERIFY(WaitIdle(form));

  const QStringList lines = MemoLines(form);
  // Start-up line, the configured folder, one line for the twelve empty
  // settings and the run's summary, each followed by an empty line.
  QCOMPARE(lines.size(), 8);
  QVERIFY(lines[0].endsWith(QString::fromUtf8(" - Iniciando a Aplicação.")));
  QVERIFY2(lines[2].endsWith(" - Processando Pasta: " + QString::fromStdString(setup.folder)), qPrintable(lines[2]));
  QVERIFY2(lines[4].endsWith(QString::fromUtf8(" - Pastas não configuradas: 12 de 13.")), qPrintable(lines[4]));
  QVERIFY2(lines[6].endsWith(QString::fromUtf8(
               " - Enviados: 1 · Recusados: 0 · XML inválido: 0 · Já enviados: 0 · Pastas com erro: 0")),
           qPrintable(lines[6]));
  for (int i = 1; i < 8; i += 2) QCOMPARE(lines[i], QString());
  QCOMPARE(portal.Uploads().size(), size_t(1));
  // The first log line of this start.
  const auto log = setup.home.LogLines();
  QVERIFY(!log.empty());
  QVERIFY(log[0].find("-INFO-Class: TForm1.FormCreate-mensagem: INICIANDO APLICAÇÃO") != std::string::npos);
}

void RunTest::LinesFromAnotherThreadArriveInOrder() {
  ProgramHome home;
  DesktopSeams seams;
  TForm1 form;
  QVERIFY(WaitIdle(form));
  form.Memo1->clear();

  // This thread plays the run: the window's observer hands its calls over.
  sz::ISyncObserver& observer = form.Presenter().Observer();
  std::atomic<bool> started_returned{false};
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    observer.SyncStarted();
    started_returned = true;
    for (int i = 0; i < 2000; ++i) observer.AppendLine("linha " + std::to_string(i));
    observer.SyncFinished(sz::RunSummary{});
    finished = true;
  });
  // SyncStarted returns only once the UI thread has handled it.
  QVERIFY(QTest::qWaitFor([&] { return started_returned.load(); }, 10000));
  QVERIFY(QTest::qWaitFor([&] { return finished && form.Timer1->isActive(); }, 10000));
  worker.join();
  QVERIFY(!form.ActivityIndicator1->animate());
  QVERIFY(form.Timer1->isActive());
  const QStringList lines = MemoLines(form);
  QCOMPARE(lines.size(), 2000);
  for (int i = 0; i < 2000; ++i) QCOMPARE(lines[i], QString("linha %1").arg(i));
}

void RunTest::WindowGoingAwayReleasesAWaitingWorker() {
  TestPortal portal;
  OneDocumentHome setup(portal.BaseUrl());
  DesktopSeams seams;
  // The run started by the window's creation waits in SyncStarted for the
  // UI thread, which nobody serves before the window goes away.
  auto* form = new TForm1;
  QVERIFY(form->SyncRunning());
  delete form;  // hangs here if the worker were left waiting
  // The run was stopped before its first document.
  QCOMPARE(portal.Uploads().size(), size_t(0));
  for (const auto& line : setup.home.LogLines()) QVERIFY2(line.find("ENVIADO") == std::string::npos, line.c_str());
}

void RunTest::SavedUrlAppliesFromTheNextRun() {
  TestPortal start_portal;
  TestPortal new_portal;
  OneDocumentHome setup(start_portal.BaseUrl());
  XdgConfigHome config_home;
  DesktopSeams seams;
  TForm1 form;
  QVERIFY(WaitIdle(form));
  QCOMPARE(start_portal.Uploads().size(), size_t(1));

  // A URL without http:// is refused, says so, and changes nothing.
  const QString typed = QString::fromStdString(new_portal.BaseUrl());
  QVERIFY(typed.startsWith("http://"));
  form.Edit1->setText(typed.mid(7));
  form.Button12->click();
  QCOMPARE(seams.messages.size(), 1);
  QVERIFY2(seams.messages[0].contains(QString::fromUtf8("começar com http://")), qPrintable(seams.messages[0]));
  QVERIFY(!form.Memo1->toPlainText().contains(QString::fromUtf8("Configuração gravada.")));
  QCOMPARE(form.Edit1->text(), typed.mid(7));
  QCOMPARE(sz::SettingsFile(setup.home.IniPath()).ReadString("WEBSERVICE", "Url"), start_portal.BaseUrl());

  // Blanks around it and no closing "/": tidied, saved, and the "/" said.
  seams.messages.clear();
  form.Edit1->setText("  " + typed.chopped(1) + " ");
  form.Button12->click();
  QVERIFY2(seams.messages.isEmpty(), qPrintable(seams.messages.join("\n")));
  QCOMPARE(form.Edit1->text(), typed);
  QVERIFY(MemoLines(form).indexOf(QRegularExpression(QString::fromUtf8(".* - Configuração gravada\\."))) >= 0);
  QVERIFY(MemoLines(form).indexOf(QRegularExpression(QString::fromUtf8(".* - A URL do painel não terminava com \"/\": a barra foi acrescentada\\."))) >= 0);
  WriteFile(setup.folder + "/doc2.xml", SampleXml(2));
  form.Button1->click();
  QVERIFY(WaitIdle(form));
  // The next run posts to the URL just saved.
  QCOMPARE(start_portal.Uploads().size(), size_t(1));
  QCOMPARE(new_portal.Uploads().size(), size_t(1));
  QCOMPARE(new_portal.Uploads()[0].route, std::string(sz::UploadRoutes[0]));
  QCOMPARE(new_portal.Uploads()[0].filename, std::string("NFe/doc2.xml"));
}

// The tooltip: "Sincronizando…" while a run goes on, then whether it went
// well and its summary with the time it ended.
void RunTest::TooltipShowsTheStateAndTheLastRun() {
  TestPortal portal;
  // The portal holds its answer until the test has looked at the tooltip.
  std::atomic<bool> answer{false};
  portal.SetHandler([&answer](const ReceivedRequest&) {
    while (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PortalReply refusal;
    refusal.body = R"({"msg":"Chave de acesso duplicada"})";
    return refusal;
  });
  OneDocumentHome setup(portal.BaseUrl());
  DesktopSeams seams;
  TForm1 form;
  QVERIFY(form.SyncRunning());
  QVERIFY(QTest::qWaitFor([&] { return portal.Requests().size() == 1; }, 30000));
  QCOMPARE(form.TrayIcon1->toolTip(), QString::fromUtf8("Sync - Zelcora\nSincronizando…"));
  answer = true;
  QVERIFY(WaitIdle(form));

  const QStringList tip = form.TrayIcon1->toolTip().split('\n');
  QCOMPARE(tip.size(), 3);
  QCOMPARE(tip[0], QString("Sync - Zelcora"));
  QCOMPARE(tip[1], QString::fromUtf8("Atenção: a última rodada teve problemas (veja o LOG)"));
  QVERIFY2(tip[2].startsWith(QString::fromUtf8("Última rodada (")), qPrintable(tip[2]));
  QVERIFY2(tip[2].endsWith(QString::fromUtf8(
               "): Enviados: 0 · Recusados: 1 · XML inválido: 0 · Já enviados: 0 · Pastas com erro: 0")),
           qPrintable(tip[2]));
  // The refusal is on screen too.
  QVERIFY(form.Memo1->toPlainText().contains(
      QString::fromStdString(" - Recusado pelo portal: " + setup.folder + "/doc1.xml (HTTP 200: Chave de acesso duplicada)")));
  // The tray icon still steps through its two images.
  form.ShowAtStartUp();
  QVERIFY(form.TrayAnimation->isActive());

  // Refused again at the next run of this program start: counted, not
  // reported again, on screen or in the log.
  form.Button1->click();
  QVERIFY(WaitIdle(form));
  QCOMPARE(portal.Uploads().size(), size_t(2));
  QCOMPARE(form.Memo1->toPlainText().count(QString::fromUtf8("Recusado pelo portal")), 1);
  QCOMPARE(form.Memo1->toPlainText().count(QString::fromUtf8("Recusados: 1 ·")), 2);
  size_t logged = 0;
  for (const auto& line : setup.home.LogLines()) logged += line.find(" RECUSADO: HTTP 200 - Chave de acesso duplicada") != std::string::npos;
  QCOMPARE(logged, size_t(1));

  portal.SetHandler([](const ReceivedRequest&) { return PortalReply{}; });
  form.Button1->click();
  QVERIFY(WaitIdle(form));
  QVERIFY2(form.TrayIcon1->toolTip().contains(QString::fromUtf8("\nAguardando a próxima rodada\nÚltima rodada (")),
           qPrintable(form.TrayIcon1->toolTip()));
  QVERIFY(form.TrayIcon1->toolTip().endsWith(QString::fromUtf8("Enviados: 1 · Recusados: 0 · XML inválido: 0 · Já enviados: 0 · Pastas com erro: 0")));
}

QTEST_MAIN(RunTest)
#include "run_test.moc"
