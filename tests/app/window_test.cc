// The main window: its components, loading the settings into it, the tray
// behaviour, start-up failures and the "Apagar LOG" and "LOG.TXT" buttons.
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>

#include "app/activity_indicator.h"
#include "app_fixture.h"
#include "core/main_presenter.h"
#include "config/settings.h"
#include "config/settings_file.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "sync/folders.h"

using sz::app::TForm1;
using namespace sz::test;

namespace {

// The rows of each tab, top to bottom: caption and field name.
struct Row {
  // Text shown on the label of this row, compared after UTF-8 decoding.
  const char* caption;
  // Object name the row's line edit must carry, the same key used in the settings file.
  const char* field;
};
// Indexed by tab position and then by row from top to bottom: tab 0 has four rows, tab 1 three,
// tab 2 five and tab 3 one. The layout check compares each tab's label, line-edit and tool-button
// counts with this row count, so a field added to a tab needs a row here in the same vertical
// place.
const std::vector<std::vector<Row>> kTabRows = {
    {{"Pasta Arquivos Enviadas", "nfenfce_upload_xml_1"},
     {"Pasta Arquivos Cancelamentos", "events_upload_nfenfce_xml_1"},
     {"Pasta Arquivos Inutilização", "inutilization_upload_nfenfce_xml_1"},
     {"Pasta Arquivos Compra", "nfe_upload_xml_1"}},
    {{"Pasta Arquivos Enviadas", "nfenfce_upload_xml_2"},
     {"Pasta Arquivos Cancelamentos", "events_upload_nfenfce_xml_2"},
     {"Pasta Arquivos Inutilização", "inutilization_upload_nfenfce_xml_2"}},
    {{"Pasta Arquivos Enviadas", "cte_upload_xml"},
     {"Pasta Arquivos Cancelamentos", "events_upload_cte_xml_1"},
     {"Pasta Arquivos Carta Correção", "events_upload_cte_xml_2"},
     {"Pasta Arquivos Inutilização", "inutilization_upload_cte_xml"},
     {"Pasta Arquivos Eventos", "events_upload_cte_xml_3"}},
    {{"Pasta Arquivos Enviadas", "mdfe_upload_xml"}},
};

// Gathers every descendant of type W under the page (findChildren searches recursively by default)
// and orders them by y, so index r means row r. Widgets sharing a y have no defined order because
// std::sort is not stable.
template <typename W>
std::vector<W*> TopToBottom(QWidget* page) {
  std::vector<W*> found;
  for (W* w : page->findChildren<W*>()) found.push_back(w);
  std::sort(found.begin(), found.end(), [](W* a, W* b) { return a->y() < b->y(); });
  return found;
}

}  // namespace

// QTEST_MAIN runs each private slot as one test case. Most slots create ProgramHome and
// DesktopSeams before TForm1, so the form is built after them and, as locals die in reverse order,
// destroyed before them.
class WindowTest : public QObject {
  Q_OBJECT
 private slots:
  void ComponentsAreNamedSizedAndCaptionedAsDesigned();
  void LoadConfigFillsTheFieldsUrlAndBox();
  void StartUpLeavesTheWindowMinimisedWithTheTrayIconStepping();
  void MinimisingHidesToTheTrayAndAClickBringsItBack();
  void CloseRequestHidesToTheTray();
  void WithoutNotificationAreaTheWindowStaysOnTheTaskbar();
  void FailedStartUpShowsTheErrorAndGoesOn();
  void FirstStartShowsTheWindowWithWhatToDo();
  void NotificationComesFromTheTrayIconAndItsClickOpensTheWindow();
  void ApagarLogDeletesWhatItCanAndNamesWhatItCannot();
  void LogTxtOpensTheLogFolder();
  void ActivityIndicatorDrawsOnlyWhileAnimating();
};

// Pins the designed layout: title, size, fonts, both group boxes, the four folder tabs row by row,
// the log memo, the command buttons, the tray menu and the timer.
void WindowTest::ComponentsAreNamedSizedAndCaptionedAsDesigned() {
  ProgramHome home;
  DesktopSeams seams;
  TForm1 form;
  // Nothing is read until WaitIdle reports success; QVERIFY ends the case if it returns false.
  QVERIFY(WaitIdle(form));

  QCOMPARE(form.windowTitle(), QString("Sync - Zelcora"));
  QCOMPARE(form.size(), QSize(932, 448));
  QVERIFY(form.windowFlags() & Qt::WindowMinimizeButtonHint);
  QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
  QCOMPARE(form.font().pointSize(), 8);
  QCOMPARE(form.font().families().value(0), QString("Tahoma"));

  auto* caminhos = form.findChild<QGroupBox*>("GroupBox1");
  QVERIFY(caminhos);
  QCOMPARE(caminhos->title(), QString("Caminhos"));
  QCOMPARE(caminhos->size(), QSize(449, 337));
  auto* log_group = form.findChild<QGroupBox*>("GroupBox2");
  QCOMPARE(log_group->title(), QString("Log."));
  QCOMPARE(log_group->size(), QSize(449, 337));
  // The folder box sits on the left and the log box on the right.
  QVERIFY(caminhos->x() < log_group->x());

  auto* tabs = caminhos->findChild<QTabWidget*>();
  QVERIFY(tabs);
  const QStringList tab_names = {"Config. NFe", "Config. NFCe", "Config. CTe", "Config. MDFe"};
  QCOMPARE(tabs->count(), tab_names.size());
  QCOMPARE(tabs->currentIndex(), 0);
  for (int t = 0; t < tabs->count(); ++t) {
    QCOMPARE(tabs->tabText(t), tab_names[t]);
    QWidget* page = tabs->widget(t);
    auto labels = TopToBottom<QLabel>(page);
    auto edits = TopToBottom<QLineEdit>(page);
    auto buttons = TopToBottom<QToolButton>(page);
    // The tab-count comparison above returns from the slot on a mismatch, so t never runs past the
    // four entries of kTabRows.
    const auto& rows = kTabRows[size_t(t)];
    QCOMPARE(labels.size(), rows.size());
    QCOMPARE(edits.size(), rows.size());
    QCOMPARE(buttons.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      QCOMPARE(labels[r]->text(), QString::fromUtf8(rows[r].caption));
      QCOMPARE(edits[r]->objectName(), QString(rows[r].field));
      QCOMPARE(edits[r]->width(), 337);
      QCOMPARE(buttons[r]->size(), QSize(32, 25));
      QVERIFY(!buttons[r]->icon().isNull());
      // The button sits to the right of its field, on the same row.
      QVERIFY(buttons[r]->x() >= edits[r]->x() + edits[r]->width());
      // Centres may differ by up to 3 pixels and still count as the same row.
      QVERIFY(qAbs(buttons[r]->geometry().center().y() - edits[r]->geometry().center().y()) <= 3);
      QVERIFY(labels[r]->y() < edits[r]->y());
    }
  }
  // Every watched folder has its field.
  for (const auto& folder : sz::kWatchedFolders) QVERIFY(form.FolderField(folder.key));

  // The log memo must be read-only, always show its vertical scroll bar and live inside the "Log."
  // box.
  QVERIFY(form.Memo1->isReadOnly());
  QCOMPARE(form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  QCOMPARE(form.Memo1->parentWidget(), log_group);

  QCOMPARE(form.Label1->text(), QString("URL do painel Zelcora"));
  QVERIFY(form.Label1->font().bold());
  QVERIFY(form.Label1->y() < form.Edit1->y());
  QCOMPARE(form.Edit1->objectName(), QString("Edit1"));
  QVERIFY(!form.Image1->pixmap().isNull());
  QCOMPARE(form.chkIniciarWindows->text(), QString("Iniciar com Windows "));
  QVERIFY(!form.ActivityIndicator1->animate());

  // Listed in the expected left-to-right order; each button's x must be greater than the previous
  // one's, and last_x starts at -1 so a first button at x = 0 still passes.
  const std::vector<std::pair<QToolButton*, QString>> commands = {
      {form.Button1, "Executar Sync."}, {form.Button2, "Apagar LOG"},
      {form.Button3, "LOG.TXT"}, {form.Button12, "Gravar Config."}};
  const QStringList names = {"Button1", "Button2", "Button3", "Button12"};
  int last_x = -1;
  for (size_t i = 0; i < commands.size(); ++i) {
    QToolButton* b = commands[i].first;
    QCOMPARE(b->objectName(), names[int(i)]);
    QCOMPARE(b->text(), commands[i].second);
    QCOMPARE(b->size(), QSize(100, 62));
    QCOMPARE(b->iconSize(), QSize(32, 32));
    QCOMPARE(b->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    QVERIFY(!b->icon().isNull());
    QVERIFY(b->x() > last_x);
    last_x = b->x();
  }

  // The tray icon's context menu holds exactly one action, "Sair".
  QCOMPARE(form.TrayIcon1->objectName(), QString("TrayIcon1"));
  QCOMPARE(form.TrayIcon1->contextMenu(), form.PopupMenu1);
  QCOMPARE(form.PopupMenu1->actions().size(), 1);
  QCOMPARE(form.Sair1->text(), QString("Sair"));
  QCOMPARE(form.Sair1->objectName(), QString("Sair1"));
  // The 30000 ms timer is already running once construction has finished.
  QCOMPARE(form.Timer1->interval(), 30000);
  QVERIFY(form.Timer1->isActive());
  // A message box during construction would have been recorded in seams.messages.
  QVERIFY(seams.messages.isEmpty());
}

void WindowTest::LoadConfigFillsTheFieldsUrlAndBox() {
  ProgramHome home;
  XdgConfigHome config_home;  // a ticked box makes the start-at-login entry at start-up
  DesktopSeams seams;
  // Every watched key points to a path that does not exist, for example nfe_upload_xml_1 becomes
  // "/nao/existe/nfe_upload_xml_1"; loading must show the text without checking the folder.
  std::string ini = "[DATA]\n";
  for (const auto& folder : sz::kWatchedFolders) {
    ini += std::string(folder.key) + "=/nao/existe/" + std::string(folder.key) + "\n";
  }
  // The value 0x1 is expected to read as ticked, so hexadecimal notation counts as a number here.
  ini += "[WEBSERVICE]\nUrl=http://127.0.0.1:9/portal/\n[config]\ninciarwindows=0x1\n";
  WriteFile(home.IniPath(), ini);

  TForm1 form;
  QVERIFY(form.FormCreated());
  for (const auto& folder : sz::kWatchedFolders) {
    QCOMPARE(form.FolderField(folder.key)->text(), "/nao/existe/" + QString::fromLatin1(folder.key.data()));
  }
  QCOMPARE(form.Edit1->text(), QString("http://127.0.0.1:9/portal/"));
  // Loading the settings also sets the global sz::BaseUrl, not just the field.
  QCOMPARE(QString::fromStdString(sz::BaseUrl), QString("http://127.0.0.1:9/portal/"));
  QVERIFY(form.chkIniciarWindows->isChecked());
  QVERIFY(WaitIdle(form));

  // "yes" is not a number: the box reads as off.
  WriteFile(home.IniPath(), "[config]\ninciarwindows=yes\n");
  // The file now holds only [config]; the reload must empty the fields and the URL instead of
  // keeping the earlier values.
  form.LoadConfig();
  QVERIFY(!form.chkIniciarWindows->isChecked());
  QCOMPARE(form.FolderField("nfe_upload_xml_1")->text(), QString());
  QCOMPARE(form.Edit1->text(), QString());
}

void WindowTest::StartUpLeavesTheWindowMinimisedWithTheTrayIconStepping() {
  ProgramHome home;
  DesktopSeams seams;
  // A URL is present, so the presenter does not treat this as a first start.
  WriteFile(home.IniPath(), "[WEBSERVICE]\nUrl=http://127.0.0.1:9/\n");  // configured: no first start
  TForm1 form;
  QVERIFY(form.FormCreated());
  // FormCreate put the icon in the tray and left the window hidden.
  QVERIFY(form.TrayIcon1->isVisible());
  QVERIFY(!form.isVisible());

  // ShowAtStartUp shows the window minimised while the tray icon stays visible and the 1000 ms
  // tray animation runs.
  form.ShowAtStartUp();
  QVERIFY(form.isVisible());
  QVERIFY(form.isMinimized());
  QVERIFY(form.TrayIcon1->isVisible());
  QVERIFY(form.TrayAnimation->isActive());
  QCOMPARE(form.TrayAnimation->interval(), 1000);
  // The first image shown is the green one; one step shows the red one.
  const qint64 green = form.TrayIcon1->icon().cacheKey();
  QVERIFY(QTest::qWaitFor([&] { return form.TrayIcon1->icon().cacheKey() != green; }, 5000));
  QVERIFY(QTest::qWaitFor([&] { return form.TrayIcon1->icon().cacheKey() == green; }, 5000));
  QVERIFY(WaitIdle(form));
  // Nothing of this reached the user as a message.
  QVERIFY(seams.messages.isEmpty());
}

void WindowTest::MinimisingHidesToTheTrayAndAClickBringsItBack() {
  ProgramHome home;
  DesktopSeams seams;
  TForm1 form;
  QVERIFY(WaitIdle(form));
  // Showing from the tray restores a normal window and hides the tray icon.
  form.ShowFromTrayIcon();
  QVERIFY(form.isVisible());
  QVERIFY(!form.isMinimized());
  QVERIFY(!form.TrayIcon1->isVisible());

  // Hiding after a minimise happens later, through the event loop, so the check polls instead of
  // testing at once.
  form.setWindowState(Qt::WindowMinimized);  // the title-bar button
  QVERIFY(QTest::qWaitFor([&] { return !form.isVisible(); }, 5000));
  QVERIFY(form.TrayIcon1->isVisible());
  QVERIFY(form.TrayAnimation->isActive());

  // The assertions follow the emit with no wait, so the handler must do its work during the emit
  // itself.
  emit form.TrayIcon1->activated(QSystemTrayIcon::Trigger);  // a left click
  QVERIFY(form.isVisible());
  QVERIFY(!form.isMinimized());
  QVERIFY(!form.TrayIcon1->isVisible());
}

void WindowTest::CloseRequestHidesToTheTray() {
  ProgramHome home;
  DesktopSeams seams;
  TForm1 form;
  QVERIFY(WaitIdle(form));
  form.ShowFromTrayIcon();
  // close() returns false: the close request is refused and the window hides to the tray instead.
  QVERIFY(!form.close());
  QVERIFY(!form.isVisible());
  QVERIFY(form.TrayIcon1->isVisible());
  // The window lives on and keeps working.
  QVERIFY(form.Timer1->isActive());
  form.ShowFromTrayIcon();
  QVERIFY(form.isVisible());
}

void WindowTest::WithoutNotificationAreaTheWindowStaysOnTheTaskbar() {
  ProgramHome home;
  // With no notification area, the form must keep the window on the taskbar rather than hide it.
  DesktopSeams seams(/*tray=*/false);
  WriteFile(home.IniPath(), "[WEBSERVICE]\nUrl=http://127.0.0.1:9/\n");
  TForm1 form;
  QVERIFY(form.FormCreated());
  QVERIFY(WaitIdle(form));
  form.ShowAtStartUp();
  QVERIFY(form.isVisible());
  QVERIFY(form.isMinimized());
  QVERIFY(!form.TrayIcon1->isVisible());

  form.showNormal();
  // Without a tray, a close request minimises the window and leaves it visible.
  QVERIFY(!form.close());
  QVERIFY(form.isVisible());
  QVERIFY(form.isMinimized());
  QVERIFY(!form.TrayIcon1->isVisible());

  form.showNormal();
  form.setWindowState(Qt::WindowMinimized);
  // A short wait lets any deferred reaction to the minimise run before the window is checked
  // again.
  QTest::qWait(50);
  QVERIFY(form.isVisible());
  QVERIFY(!form.TrayIcon1->isVisible());
}

// Nothing configured: the window shows itself, not minimised, with the line
// saying what to do, and the first run still starts.
void WindowTest::FirstStartShowsTheWindowWithWhatToDo() {
  // No settings file is written, so the presenter sees a first start.
  ProgramHome home;
  DesktopSeams seams;
  TForm1 form;
  QVERIFY(form.FormCreated());
  QVERIFY(form.Presenter().FirstStart());
  form.ShowAtStartUp();
  QVERIFY(form.isVisible());
  QVERIFY(!form.isMinimized());
  QVERIFY(!form.TrayIcon1->isVisible());
  // QVERIFY2 prints the memo's text if the first-start line is missing.
  QVERIFY2(form.Memo1->toPlainText().contains(QString::fromUtf8(sz::kFirstStartLine)), qPrintable(form.Memo1->toPlainText()));
  QVERIFY(WaitIdle(form));
  QVERIFY(seams.messages.isEmpty());
}

// The balloon needs the tray icon: shown for it when the window was out of
// the tray; a click on the balloon opens the window. Without a notification
// area nothing is shown.
void WindowTest::NotificationComesFromTheTrayIconAndItsClickOpensTheWindow() {
  // The inner block ends before the second DesktopSeams is created, so the tray-less seams and
  // their form are destroyed first.
  ProgramHome home;
  {
    DesktopSeams no_tray(/*tray=*/false);
    WriteFile(home.IniPath(), "[WEBSERVICE]\nUrl=http://127.0.0.1:9/\n");
    TForm1 form;
    QVERIFY(WaitIdle(form));
    // Without a notification area the call must not make the tray icon appear.
    form.ShowNotification("Sync - Zelcora", "texto");
    QVERIFY(!form.TrayIcon1->isVisible());
  }
  DesktopSeams seams;
  TForm1 form;
  QVERIFY(WaitIdle(form));
  form.ShowFromTrayIcon();
  QVERIFY(!form.TrayIcon1->isVisible());
  // The window is visible and the tray icon hidden, yet a notification brings the icon back to
  // carry the balloon.
  form.ShowNotification("Sync - Zelcora: problema nas entregas", "Erro na pasta /xml: a pasta não existe");
  QVERIFY(form.TrayIcon1->isVisible());
  form.HideToTrayIcon();
  QVERIFY(!form.isVisible());
  // A click on the balloon shows the window normally again and hides the tray icon.
  emit form.TrayIcon1->messageClicked();
  QVERIFY(form.isVisible());
  QVERIFY(!form.isMinimized());
  QVERIFY(!form.TrayIcon1->isVisible());
}

// A file where the LOG folder should be: the first log line cannot create the
// log writer. The error is shown and the rest of the start-up still runs, so
// the fields hold the settings and "Gravar Config." keeps them.
void WindowTest::FailedStartUpShowsTheErrorAndGoesOn() {
  ProgramHome home;
  XdgConfigHome config_home;
  DesktopSeams seams;
  // A regular file is put at the LOG folder's path, so the log writer cannot create the folder.
  WriteFile(home.LogDir(), "not a folder");
  const std::string settings = "[DATA]\nnfenfce_upload_xml_1=" + home.dir() + "/xml/NFe\ncte_upload_xml=" + home.dir() +
                               "/xml/CTe\n[WEBSERVICE]\nUrl=http://127.0.0.1:9/portal/\n[config]\ninciarwindows=0\n";
  WriteFile(home.IniPath(), settings);
  MakeDirs(home.dir() + "/xml/NFe");
  MakeDirs(home.dir() + "/xml/CTe");
  TForm1 form;
  // FormCreated reports false, but the settings and the first run must still be in place.
  QVERIFY(!form.FormCreated());
  // Exactly one message, naming the LOG path, reaches the user.
  QCOMPARE(seams.messages.size(), 1);
  QVERIFY2(seams.messages[0].contains(QString::fromStdString(home.LogDir())), qPrintable(seams.messages[0]));
  QCOMPARE(form.Edit1->text(), QString("http://127.0.0.1:9/portal/"));
  QCOMPARE(form.FolderField("cte_upload_xml")->text(), QString::fromStdString(home.dir() + "/xml/CTe"));
  // The start-up line still reaches the memo even though it could not be logged.
  QVERIFY(form.Memo1->toPlainText().contains(QString::fromUtf8(" - Iniciando a Aplicação.")));
  // The first run started and says why there is no log.
  QVERIFY(WaitIdle(form));
  QVERIFY(form.Memo1->toPlainText().contains(QString::fromStdString("Ocorreu um erro: ")));
  QVERIFY(form.Timer1->isActive());
  // After a failed start the window shows normally, not minimised and not in the tray.
  form.ShowAtStartUp();
  QVERIFY(form.isVisible());
  QVERIFY(!form.isMinimized());
  QVERIFY(!form.TrayIcon1->isVisible());

  // Saving must not add a second message.
  form.Button12->click();
  QCOMPARE(seams.messages.size(), 1);
  // The memo's text ends with a newline, so the last element is empty and the one before it holds
  // the saved line.
  QVERIFY(MemoLines(form).last() == QString() &&
          MemoLines(form)[MemoLines(form).size() - 2].endsWith(QString::fromUtf8(" - Configuração gravada.")));
  // Reading the file back shows that the fields, filled despite the failure, were written; an
  // empty field reads back as an empty string.
  sz::SettingsFile ini(home.IniPath());
  QCOMPARE(ini.ReadString("DATA", "nfenfce_upload_xml_1"), home.dir() + "/xml/NFe");
  QCOMPARE(ini.ReadString("DATA", "cte_upload_xml"), home.dir() + "/xml/CTe");
  QCOMPARE(ini.ReadString("DATA", "mdfe_upload_xml"), std::string());
  QCOMPARE(ini.ReadString("WEBSERVICE", "Url"), std::string("http://127.0.0.1:9/portal/"));
}

void WindowTest::ApagarLogDeletesWhatItCanAndNamesWhatItCannot() {
  ProgramHome home;
  DesktopSeams seams;
  TForm1 form;
  QVERIFY(WaitIdle(form));
  // The start-up has already written lines to the memo, which the button must clear.
  QVERIFY(!form.Memo1->toPlainText().isEmpty());

  // As root nothing resists a deletion, so the button runs with the file
  // rights of "nobody" in a sticky LOG folder: files owned by nobody can go,
  // the one owned by root cannot (like a log held open by another program
  // on the original platform).
  const uid_t nobody = 65534;
  const std::string log = home.LogDir();
  // The home folder needs 0755 so the lowered rights can still enter it. The sticky bit in 01777
  // lets anyone create files, but only a file's owner may delete it.
  QCOMPARE(::chmod(home.dir().c_str(), 0755), 0);
  QCOMPARE(::chmod(log.c_str(), 01777), 0);
  // Only the log of the current start exists before the extra files are added.
  std::vector<std::string> current = ListDir(log);
  QCOMPARE(current.size(), size_t(1));  // this start's log
  WriteFile(log + "/01012024101010.txt", "old");
  WriteFile(log + "/notes", "no extension");
  WriteFile(log + "/02012024101010.txt", "held");  // root's, in a sticky folder: nobody cannot delete it
  MakeDirs(log + "/sub");
  // The current log, the old log and "notes" now belong to nobody; the held log and "sub" stay
  // root's.
  for (const std::string& name : {current[0], std::string("01012024101010.txt"), std::string("notes")}) {
    QCOMPARE(::chown((log + "/" + name).c_str(), nobody, nobody), 0);
  }
  ::setfsgid(nobody);
  ::setfsuid(nobody);
  // setfsuid with -1 changes nothing and returns the current file uid, which confirms the switch;
  // if it did not take, root rights are restored before the skip.
  if (::setfsuid(uid_t(-1)) != nobody) {
    ::setfsuid(0);
    ::setfsgid(0);
    QSKIP("cannot take the file rights of nobody here");
  }
  // Called directly while the file rights are nobody's. Root's rights are restored before any
  // assertion, because a failing QCOMPARE returns and would otherwise leave them lowered.
  form.Button2Click();
  ::setfsuid(0);
  ::setfsgid(0);

  // Only the file that could not be deleted is named, in a backslash-separated path that starts
  // with an ellipsis.
  QCOMPARE(seams.messages, QStringList{QString::fromUtf8("Não consegui excluir ...\\Zelcora\\LOG\\02012024101010.txt")});
  // Only the program's own log files are its to delete: "notes" stays.
  QCOMPARE(ListDir(log), (std::vector<std::string>{"02012024101010.txt", "notes", "sub"}));
  // The memo is emptied even though one file stayed.
  QVERIFY(form.Memo1->toPlainText().isEmpty());
}

void WindowTest::LogTxtOpensTheLogFolder() {
  ProgramHome home;
  DesktopSeams seams;
  TForm1 form;
  QVERIFY(WaitIdle(form));
  form.Button3->click();
  // The seam records the folder it was asked to open; canonicalPath resolves links so both paths
  // compare alike.
  QCOMPARE(seams.opened.size(), 1);
  QCOMPARE(QDir(seams.opened[0]).canonicalPath(), QDir(QString::fromStdString(home.LogDir())).canonicalPath());

  // The desktop cannot open it: the user is told.
  sz::app::GetSeams().OpenFolder = [](const QString&) { return false; };
  form.Button3->click();
  QCOMPARE(seams.messages.size(), 1);
  QVERIFY(seams.messages[0].startsWith(QString::fromUtf8("Não consegui abrir a pasta ")));
}

void WindowTest::ActivityIndicatorDrawsOnlyWhileAnimating() {
  sz::app::ActivityIndicator indicator;
  indicator.resize(64, 64);
  // Counts pixels with any alpha after rendering onto a transparent image.
  auto drawn_pixels = [&] {
    QImage image(indicator.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    indicator.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) n += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    return n;
  };
  QCOMPARE(drawn_pixels(), 0);
  indicator.setAnimate(true);
  QVERIFY(indicator.animate());
  // More than a tenth of the area must be painted: 64 × 64 / 10 = 409 in integer division.
  QVERIFY(drawn_pixels() > 64 * 64 / 10);
  indicator.setAnimate(false);
  QCOMPARE(drawn_pixels(), 0);
}

// QTEST_MAIN creates the application object and runs the slots; the moc include is needed because
// the Q_OBJECT class is declared in this .cc file.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
