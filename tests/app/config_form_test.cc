// Editing the configuration in the window: the thirteen folder pickers and
// "Gravar Config.".
#include <string>
#include <vector>

#include <QCheckBox>
#include <QFileDialog>
#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QTest>
#include <QToolButton>

#include "app/folder_picker.h"
#include "app_fixture.h"
#include "config/autostart.h"
#include "config/paths.h"
#include "config/settings_file.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "sync/folders.h"

using sz::app::TForm1;
using namespace sz::test;

namespace {

// Picker button -> the field it fills.
const std::vector<std::pair<const char*, const char*>> kPickers = {
    {"btn_nfe_xml", "nfenfce_upload_xml_1"},
    {"btn_nfce_xml", "nfenfce_upload_xml_2"},
    {"btn_cte_xml", "cte_upload_xml"},
    {"btn_mdfe_xml", "mdfe_upload_xml"},
    {"btn_nfe_cancel", "events_upload_nfenfce_xml_1"},
    {"btn_nfce_cancel", "events_upload_nfenfce_xml_2"},
    {"btn_cte_cancel", "events_upload_cte_xml_1"},
    {"btn_cte_carta", "events_upload_cte_xml_2"},
    {"btn_cte_eventos", "events_upload_cte_xml_3"},
    {"btn_nfe_inutili", "inutilization_upload_nfenfce_xml_1"},
    {"btn_nfce_inutili", "inutilization_upload_nfenfce_xml_2"},
    {"btn_cte_inutili", "inutilization_upload_cte_xml"},
    {"btn_nfe_entrada", "nfe_upload_xml_1"},
};

// The keys of one section in the order they stand in the file.
std::vector<std::string> KeysOfSection(const std::string& text, const std::string& section) {
  std::vector<std::string> keys;
  bool inside = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    if (!line.empty() && line.front() == '[') {
      inside = line == "[" + section + "]";
    } else if (inside && line.find('=') != std::string::npos) {
      keys.push_back(line.substr(0, line.find('=')));
    }
  }
  return keys;
}

}  // namespace

class ConfigFormTest : public QObject {
  Q_OBJECT
 private slots:
  void EachPickerFillsItsFieldAndCancelKeepsIt();
  void PickerDialogAsksForAnExistingFolderFromTheFieldsFolder();
  void QtTextsArePortuguese();
  void RealDialogReturnsTheChosenFolderOrNothing();
  void SavingWritesEveryKeyInOrderAndKeepsTheRest();
  void UnwritableSettingsFileIsReportedAndLeavesTheAutostartAlone();
};

void ConfigFormTest::EachPickerFillsItsFieldAndCancelKeepsIt() {
  ProgramHome home;
  DesktopSeams seams;
  TForm1 form;
  QVERIFY(WaitIdle(form));
  for (const auto& [button_name, field_name] : kPickers) {
    auto* button = form.findChild<QToolButton*>(button_name);
    QVERIFY2(button, button_name);
    QLineEdit* field = form.FolderField(field_name);
    const QString chosen = QString::fromStdString(home.dir() + "/escolhida/") + field_name;

    seams.answers = {chosen};
    button->click();
    QCOMPARE(field->text(), chosen);
    // Only this field changed.
    for (const auto& folder : sz::kWatchedFolders) {
      if (folder.key != field_name) QCOMPARE(form.FolderField(folder.key)->text(), QString());
    }
    // A second pick, cancelled, leaves the folder chosen before.
    seams.answers = {QString()};
    button->click();
    QCOMPARE(field->text(), chosen);
    field->clear();
  }
  QVERIFY(seams.messages.isEmpty());
  // Nothing was written by picking.
  QVERIFY(!Exists(home.IniPath()));
}

void ConfigFormTest::PickerDialogAsksForAnExistingFolderFromTheFieldsFolder() {
  ProgramHome home;
  DesktopSeams seams;
  TForm1 form;
  QVERIFY(WaitIdle(form));
  QString expected_start;
  int seen = 0;
  seams.on_dialog = [&](QFileDialog& dialog) {
    ++seen;
    QCOMPARE(dialog.windowTitle(), QString::fromUtf8("Selecione o Diretório"));
    QCOMPARE(dialog.labelText(QFileDialog::Accept), QString("Selecione"));
    QCOMPARE(dialog.fileMode(), QFileDialog::Directory);
    QVERIFY(dialog.testOption(QFileDialog::ShowDirsOnly));
    QCOMPARE(dialog.directory().canonicalPath(), QDir(expected_start).canonicalPath());
  };
  // An empty field: the home folder.
  expected_start = QDir::homePath();
  form.btn_cte_cartaClick();
  // A field naming a folder: that folder.
  const std::string cartas = home.dir() + "/xml/cartas";
  MakeDirs(cartas);
  form.FolderField("events_upload_cte_xml_2")->setText(QString::fromStdString(cartas));
  expected_start = QString::fromStdString(cartas);
  form.btn_cte_cartaClick();
  QCOMPARE(seen, 2);
}

// Qt's own texts in the folder dialog are Portuguese (from the Qt
// translations package), like the program's.
void ConfigFormTest::QtTextsArePortuguese() {
  QVERIFY2(sz::app::InstallQtTranslations(*QCoreApplication::instance()),
           "qtbase_pt_BR.qm not found: install qt6-translations-l10n (scripts/install-deps)");
  QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString("Cancelar"));
  QCOMPARE(QCoreApplication::translate("QFileDialog", "Look in:"), QString::fromUtf8("Procurar em:"));
}

void ConfigFormTest::RealDialogReturnsTheChosenFolderOrNothing() {
  ProgramHome home;
  DesktopSeams seams;
  TForm1 form;
  QVERIFY(WaitIdle(form));
  // The program's own dialog runner, answered the way a user would.
  sz::app::GetSeams().RunFolderDialog = sz::app::DefaultSeams().RunFolderDialog;
  const std::string chosen = home.dir() + "/xml/NFe";
  MakeDirs(chosen);
  auto answer = [](std::function<void(QFileDialog*)> act) {
    QTimer::singleShot(0, [act] {
      // The dialog is up once it is the active modal window.
      QTRY_VERIFY(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()));
      act(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()));
    });
  };
  answer([&](QFileDialog* dialog) {
    dialog->selectFile(QString::fromStdString(chosen));
    static_cast<QDialog*>(dialog)->accept();  // the dialog's own checks run
  });
  form.btn_nfe_xmlClick();
  QCOMPARE(form.FolderField("nfenfce_upload_xml_1")->text(), QString::fromStdString(chosen));

  answer([](QFileDialog* dialog) { dialog->reject(); });
  form.btn_nfe_xmlClick();
  QCOMPARE(form.FolderField("nfenfce_upload_xml_1")->text(), QString::fromStdString(chosen));
}

void ConfigFormTest::SavingWritesEveryKeyInOrderAndKeepsTheRest() {
  ProgramHome home;
  XdgConfigHome config_home;
  DesktopSeams seams;
  WriteFile(home.IniPath(),
            "; feito à mão\n[BANCO]\nDRIVERID=SQLite\nDATABASE=/var/lib/zelcora/registro.db\n"
            "[WEBSERVICE]\nUrl=http://127.0.0.1:9/antiga/\n[outros]\nchave=valor\n");
  TForm1 form;
  QVERIFY(WaitIdle(form));
  // Typed by hand, not picked.
  for (const auto& folder : sz::kWatchedFolders) {
    form.FolderField(folder.key)->setText("/dados/xml " + QString::fromLatin1(folder.key.data()));
  }
  form.Edit1->setText("http://127.0.0.1:9/nova/");
  form.chkIniciarWindows->setChecked(true);
  form.Button12->click();
  QVERIFY2(seams.messages.isEmpty(), qPrintable(seams.messages.join("\n")));
  // The screen says it was saved.
  const QStringList lines = MemoLines(form);
  QVERIFY(lines.size() >= 2 + sz::kWatchedFolders.size());
  const qsizetype saved = lines.size() - 2 - qsizetype(sz::kWatchedFolders.size());
  QVERIFY2(lines[saved].endsWith(QString::fromUtf8(" - Configuração gravada.")), qPrintable(lines[saved]));
  // The folders typed by hand do not exist: each is named, and saved.
  QVERIFY2(lines[saved + 1].endsWith(QString::fromUtf8(" - Atenção: a pasta /dados/xml nfenfce_upload_xml_1 não existe "
                                                      "(gravada assim mesmo).")),
           qPrintable(lines[saved + 1]));

  const std::string text = ReadFile(home.IniPath());
  std::vector<std::string> expected_order;
  for (const auto& folder : sz::kWatchedFolders) expected_order.emplace_back(folder.key);
  QCOMPARE(KeysOfSection(text, "DATA"), expected_order);
  sz::SettingsFile ini(home.IniPath());
  for (const auto& folder : sz::kWatchedFolders) {
    QCOMPARE(ini.ReadString("DATA", folder.key), "/dados/xml " + std::string(folder.key));
  }
  QCOMPARE(ini.ReadString("WEBSERVICE", "Url"), std::string("http://127.0.0.1:9/nova/"));
  QCOMPARE(ini.ReadString("config", "inciarwindows"), std::string("1"));
  QCOMPARE(ini.ReadString("BANCO", "DATABASE"), std::string("/var/lib/zelcora/registro.db"));
  QCOMPARE(ini.ReadString("outros", "chave"), std::string("valor"));
  QVERIFY(text.find("; feito à mão") != std::string::npos);
  QVERIFY(Exists(sz::AutostartEntryPath()));

  // Unticked and saved again: the entry goes.
  form.chkIniciarWindows->setChecked(false);
  form.Button12Click();
  QVERIFY(seams.messages.isEmpty());
  // A settings object answers from the file as it read it: read it anew.
  QCOMPARE(sz::SettingsFile(home.IniPath()).ReadString("config", "inciarwindows"), std::string("0"));
  QVERIFY(!Exists(sz::AutostartEntryPath()));
}

void ConfigFormTest::UnwritableSettingsFileIsReportedAndLeavesTheAutostartAlone() {
  ProgramHome home;
  XdgConfigHome config_home;
  DesktopSeams seams;
  // A folder where the settings file should be: it reads as empty and cannot
  // be written, even by root.
  MakeDirs(home.IniPath());
  TForm1 form;
  QVERIFY(WaitIdle(form));
  form.FolderField("cte_upload_xml")->setText("/dados/cte");
  form.chkIniciarWindows->setChecked(true);
  form.Button12->click();
  QCOMPARE(seams.messages, QStringList{QString::fromStdString("Unable to write to " + home.IniPath())});
  QVERIFY(!form.Memo1->toPlainText().contains(QString::fromUtf8("Configuração gravada.")));
  QVERIFY(!Exists(sz::AutostartEntryPath()));
  // The window stays usable: the fields keep what the user typed.
  QCOMPARE(form.FolderField("cte_upload_xml")->text(), QString("/dados/cte"));
  QVERIFY(form.Button12->isEnabled());
}

QTEST_MAIN(ConfigFormTest)
#include "config_form_test.moc"
