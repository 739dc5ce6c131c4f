/*
 * Checks SaveConfiguration against the settings file beside the program and the start-at-login
 * entry. The expectations show the [DATA] folder keys written one at a time in the order given,
 * then [WEBSERVICE] Url, then [config] inciarwindows, with every other line of the file left as it
 * was. The autostart entry is added or removed only after all of these keys are written. Each test
 * gets its own program folder and XDG config folder from the fixture, and Values fills a complete
 * ConfigValues from kFolderKeys. When a key cannot be written, the save stops with "Unable to
 * write to <path>": keys before it stay saved, and the entry is left unchanged.
 */
#include "config/save_config.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/autostart.h"
#include "config/errors.h"
#include "config/settings_file.h"
#include "support/env.h"
#include "support/start_at_login.h"
#include "support/temp_dir.h"
#include "support/text_bytes.h"

namespace sz {
namespace {

using test::Exists;
using test::ReadFile;
using test::WriteFile;

// The order here is the order Values fills the folders and SavedFile expects them in the file; the
// disk-limit test depends on it, with indices 0 and 1 fitting and index 2 (cte_upload_xml) being
// the one made too long.
const char* const kFolderKeys[] = {
    "nfenfce_upload_xml_1",        "nfenfce_upload_xml_2",
    "cte_upload_xml",              "mdfe_upload_xml",
    "events_upload_nfenfce_xml_1", "events_upload_nfenfce_xml_2",
    "events_upload_cte_xml_1",     "events_upload_cte_xml_2",
    "events_upload_cte_xml_3",     "inutilization_upload_nfenfce_xml_1",
    "inutilization_upload_nfenfce_xml_2", "inutilization_upload_cte_xml",
    "nfe_upload_xml_1"};

bool EntryExists() { return test::StartAtLoginEntryExists(); }

// An installer-style [BANCO] section that a save must leave as it is; after a failed save,
// DATABASE is read back to prove it.
const std::string kBanco = "[BANCO]\nDRIVERID=SQLite\nDATABASE=/data/reg.db\nPASSWORD=x\n";

class SaveConfig : public ::testing::Test {
 protected:
  // Each folder becomes <program folder>/xml/<key>, so the file's size depends on the temporary
  // folder's path; `on` only sets the start-at-login flag.
  ConfigValues Values(bool on) const {
    ConfigValues v;
    for (const char* key : kFolderKeys) v.folders.emplace_back(key, home_.dir() + "/xml/" + key);
    v.url = "http://127.0.0.1:8080/";
    v.startWithWindows = on;
    return v;
  }

  // Both members live for the whole test, so every SaveConfiguration and SettingsFile in it sees
  // the same program folder and the same autostart location.
  test::ProgramHome home_;
  test::XdgConfigHome xdg_;
};

// The settings file after saving `v` over the installer's file.
std::string SavedFile(const ConfigValues& v) {
  // The installer's lines come back unchanged. Because that file has no [DATA], the section is
  // appended after one blank line, and the other new sections follow the same way.
  std::string text = "; written by the installer\n" + kBanco + "[extra]\nfoo=bar\n\n[DATA]\n";
  for (const auto& [key, folder] : v.folders) {
    // A folder with a blank at either end is written inside double quotes so that a read, which
    // trims blanks, returns it intact; inner single quotes need nothing, because only an outer
    // pair is stripped.
    bool blanks = folder.front() == ' ' || folder.back() == ' ';
    text += key + "=" + (blanks ? "\"" + folder + "\"" : folder) + "\n";
  }
  // The flag is always written as "1" or "0", whatever spelling the file had before.
  text += "\n[WEBSERVICE]\nUrl=" + v.url + "\n\n[config]\ninciarwindows=" +
          (v.startWithWindows ? "1" : "0") + "\n";
  return text;
}

TEST_F(SaveConfig, WritesKeysInOrderAndKeepsTheRest) {
  WriteFile(home_.IniPath(), "; written by the installer\n" + kBanco + "[extra]\nfoo=bar\n");
  ConfigValues values = Values(true);
  // Blanks at both ends plus single quotes inside make this the value SavedFile must quote.
  values.folders[2].second = "  typed by hand/with 'quotes' ";
  SaveConfiguration(values);
  EXPECT_EQ(ReadFile(home_.IniPath()), SavedFile(values));
  // A fresh SettingsFile reads the saved file, so this checks that the quotes are stripped again
  // on reading.
  EXPECT_EQ(SettingsFile().ReadString("DATA", "cte_upload_xml"), values.folders[2].second);
  EXPECT_TRUE(EntryExists());

  // A second save replaces the values in place; unticking removes the entry.
  values = Values(false);
  // The second save keeps the same keys and order, so the values are replaced in place and the
  // file again equals SavedFile, with no section added twice.
  values.folders[0].second = "/elsewhere";
  values.url = "https://portal.example/";
  SaveConfiguration(values);
  EXPECT_EQ(ReadFile(home_.IniPath()), SavedFile(values));
  EXPECT_FALSE(EntryExists());
}

TEST_F(SaveConfig, StopsAtTheKeyThatCannotBeWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process file size limit to stand in for a full disk";
#else
  // Both flag states are tried, because the entry must not change in either direction when the
  // save fails early.
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "ticked" : "unticked");
    WriteFile(home_.IniPath(), kBanco);
    // Unticked with an entry present, or ticked with none: either way the
    // entry must stay as it was.
    if (!on) WriteFile(AutostartEntryPath(), "[Desktop Entry]\n");
    ConfigValues values = Values(on);
    // 3000 bytes in the third key push the file past the 2048-byte limit exactly there, after the
    // first two keys already fit.
    values.folders[2].second = std::string(3000, 'x');  // beyond the limit below
    std::string message;
    try {
      // The limit is scoped to the try block, so it is lifted before the checks below read the
      // file.
      test::ScopedFileSizeLimit limit(2048);
      SaveConfiguration(values);
    } catch (const Error& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "Unable to write to " + home_.IniPath());
    SettingsFile ini;
    // The keys before the failing one are on disk while that key and every later one are absent,
    // which shows each key reaches the file in turn rather than all at once.
    EXPECT_EQ(ini.ReadString("DATA", kFolderKeys[0]), values.folders[0].second);
    EXPECT_EQ(ini.ReadString("DATA", kFolderKeys[1]), values.folders[1].second);
    for (size_t i = 2; i < std::size(kFolderKeys); ++i) {
      EXPECT_EQ(ini.ReadString("DATA", kFolderKeys[i]), "") << kFolderKeys[i];
    }
    EXPECT_EQ(ini.ReadString("WEBSERVICE", "Url"), "");
    EXPECT_EQ(ini.ReadString("config", "inciarwindows"), "");
    EXPECT_EQ(ini.ReadString("BANCO", "DATABASE"), "/data/reg.db");
    // The autostart step never ran, so the entry prepared for the unticked case is still there and
    // none appears for the ticked case.
    EXPECT_EQ(EntryExists(), !on);
  }
#endif
}

TEST_F(SaveConfig, UnwritableSettingsFileChangesNothing) {
  // With a folder where the settings file belongs, the very first write fails and the entry is
  // never created.
  test::MakeDirs(home_.IniPath());  // a folder where the file must go
  try {
    SaveConfiguration(Values(true));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + home_.IniPath());
  }
  EXPECT_FALSE(EntryExists());
}

TEST_F(SaveConfig, AutostartErrorComesAfterEveryKey) {
#ifdef _WIN32
  GTEST_SKIP() << "the failure is injected through XDG_CONFIG_HOME, which Windows does not use";
#endif
  // A regular file where the autostart folder must go makes only the entry fail; every key is
  // already saved when that happens.
  WriteFile(xdg_.dir() + "/autostart", "a file where the folder must be");
  ConfigValues values = Values(true);
  EXPECT_THROW(SaveConfiguration(values), Error);
  SettingsFile ini;
  // back() is nfe_upload_xml_1, the last folder key, so this proves the whole [DATA] list was
  // written before the error.
  EXPECT_EQ(ini.ReadString("DATA", "nfe_upload_xml_1"), values.folders.back().second);
  EXPECT_EQ(ini.ReadString("WEBSERVICE", "Url"), values.url);
  EXPECT_TRUE(ini.ReadBool("config", "inciarwindows"));
}

// The window loads the settings, the user changes one folder and saves:
// the file keeps its encoding, and every value the user left alone keeps its
// bytes (quotes, blanks, a value longer than a read returns, "0x1").
class SaveInEncoding : public SaveConfig, public ::testing::WithParamInterface<test::FileBytes> {};

TEST_P(SaveInEncoding, ChangesOnlyTheEditedValue) {
  const test::FileBytes kind = GetParam();
  // A read returns at most 2047 characters, so the value loaded here is cut, yet the expected file
  // keeps all 2100; a value equal to what was read must keep its original bytes.
  const std::u16string long_folder(2100, u'ã');  // beyond the 2047 characters a read gives
  const auto file = [&](const std::u16string& cte) {
    std::u16string text = u"[BANCO]\r\nDRIVERID=SQLite\r\nDATABASE=C:\\Zelcora\\sincronização.db\r\n[DATA]\r\n";
    for (const char* key : kFolderKeys) {
      const std::u16string k(key, key + std::char_traits<char>::length(key));
      if (k == u"cte_upload_xml") {
        text += k + u"=" + cte + u"\r\n";
      } else if (k == u"mdfe_upload_xml") {
        text += k + u"=" + long_folder + u"\r\n";
      } else if (k == u"nfe_upload_xml_1") {
        // A blank before "=", blanks after it and quotes: the read gives the bare folder, and
        // saving it unchanged must keep this exact spelling.
        text += k + u" =  \"C:\\Notas\\Exportação\"\r\n";
      } else {
        text += k + u"=C:\\Notas\\" + k + u"\\Manutenção\r\n";
      }
    }
    // "0x1" reads as true by the flag rules and must stay "0x1" after the save instead of becoming
    // "1".
    return text + u"[WEBSERVICE]\r\nUrl=http://127.0.0.1:1/\r\n[config]\r\ninciarwindows=0x1\r\n";
  };
  // Bytes turns the UTF-16 text into the bytes of the encoding under test, so the same content is
  // checked in all five encodings.
  WriteFile(home_.IniPath(), Bytes(file(u"C:\\Notas\\Eventos"), kind));

  // What the window shows, as the presenter loads it.
  SettingsFile ini;
  ConfigValues values;
  for (const char* key : kFolderKeys) values.folders.emplace_back(key, ini.ReadString("DATA", key));
  values.url = ini.ReadString("WEBSERVICE", "Url");
  values.startWithWindows = ini.ReadBool("config", "inciarwindows");
  EXPECT_EQ(values.folders[0].second, "C:\\Notas\\nfenfce_upload_xml_1\\Manutenção");
  EXPECT_EQ(values.folders.back().second, "C:\\Notas\\Exportação");
  EXPECT_TRUE(values.startWithWindows);

  // Only cte_upload_xml changes; the comparison below checks that every other byte of the file is
  // unchanged.
  values.folders[2].second = "D:\\Cópias\\CT-e";
  SaveConfiguration(values);
  EXPECT_EQ(ReadFile(home_.IniPath()), Bytes(file(u"D:\\Cópias\\CT-e"), kind));
  EXPECT_TRUE(EntryExists());
}

INSTANTIATE_TEST_SUITE_P(Files, SaveInEncoding,
                         ::testing::Values(test::FileBytes::kUtf8, test::FileBytes::kUtf8Bom,
                                           test::FileBytes::kUtf16Le, test::FileBytes::kUtf16Be,
                                           test::FileBytes::kWindows1252),
                         [](const auto& info) { return std::string(test::FileBytesName(info.param)); });

}  // namespace
}  // namespace sz
