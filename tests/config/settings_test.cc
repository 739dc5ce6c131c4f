#include "config/settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/errors.h"
#include "config/settings_file.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "support/text_bytes.h"

namespace sz {
namespace {

using test::Bytes;
using test::FileBytes;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// One key's line as a user or a Windows tool may have left it: the part up to
// the value (key spelled in its own case, blanks around "="), the value as
// stored (quotes included) and what reading it gives.
struct KeyLine {
  std::u16string before_value;
  std::u16string stored;
  std::string read;
};

// Every row of the table, each written a little differently.
std::vector<KeyLine> LinesOfEveryKey() {
  std::vector<KeyLine> lines;
  for (size_t i = 0; i < kSettingCount; ++i) {
    const SettingRow& row = kSettings[i];
    std::u16string key(row.key.begin(), row.key.end());
    if (row.kind == SettingKind::kFlag) {
      // On in a form the program never writes itself.
      lines.push_back({key + u"=", u"0x1", "0x1"});
    } else if (i % 3 == 0) {
      lines.push_back({u"  " + key + u" =  ", u"\" C:\\Notas\\São João " + std::u16string(1, u'a' + i % 26) + u"\"",
                       " C:\\Notas\\São João " + std::string(1, 'a' + i % 26)});
    } else if (i % 3 == 1) {
      // The key in other letters' case: the file's spelling is kept.
      std::u16string upper = key;
      for (char16_t& c : upper) c = (c >= u'a' && c <= u'z') ? c - 32 : c;
      lines.push_back({upper + u"=", u"'valor " + std::u16string(1, u'0' + i % 10) + u"'",
                       "valor " + std::string(1, '0' + i % 10)});
    } else {
      lines.push_back({key + u"\t= ", u"Exportação", "Exportação"});
    }
  }
  return lines;
}

// The whole file: sections in table order with CR LF ends, a comment, a
// section of someone else's, and a value replaced at `changed` (if any).
std::u16string FileText(const std::vector<KeyLine>& lines, size_t changed = kSettingCount,
                        const std::u16string& new_value = u"") {
  std::u16string text = u"; configuração da loja\r\n[outra]\r\nUrl=não é esta\r\n";
  std::string_view section;
  for (size_t i = 0; i < kSettingCount; ++i) {
    if (kSettings[i].section != section) {
      section = kSettings[i].section;
      text += u"\r\n[" + std::u16string(section.begin(), section.end()) + u"]\r\n";
    }
    text += lines[i].before_value + (i == changed ? new_value : lines[i].stored) + u"\r\n";
  }
  return text;
}

class SettingsRoundTrip : public ::testing::TestWithParam<FileBytes> {};

// Every key: read, one field changed, written: that line alone changes, the
// rest of the file keeps its bytes, in the file's encoding.
TEST_P(SettingsRoundTrip, EachKeyChangesAloneAndTheRestKeepsItsBytes) {
  const std::vector<KeyLine> lines = LinesOfEveryKey();
  const std::string original = Bytes(FileText(lines), GetParam());
  TempDir dir;
  const std::string path = dir / "s.ini";
  for (size_t i = 0; i < kSettingCount; ++i) {
    SCOPED_TRACE(std::string(kSettings[i].section) + "/" + std::string(kSettings[i].key));
    WriteFile(path, original);
    SettingsFile file(path);
    Settings settings = Settings::Read(file);
    for (size_t j = 0; j < kSettingCount; ++j) EXPECT_EQ(settings.Text({j}), lines[j].read) << kSettings[j].key;

    // Written back unchanged: not a byte moves.
    settings.Write(file);
    EXPECT_EQ(ReadFile(path), original);

    const bool flag = kSettings[i].kind == SettingKind::kFlag;
    if (flag) {
      // The same state in the program's own form is no change...
      settings.SetFlag({i}, true);
      settings.Write(file);
      EXPECT_EQ(ReadFile(path), original);
      settings.SetFlag({i}, false);
    } else {
      settings.Set({i}, "Novo/Ção " + std::to_string(i));
    }
    settings.Write(file);
    const std::string number = std::to_string(i);
    const std::u16string stored = flag ? u"0" : u"Novo/Ção " + std::u16string(number.begin(), number.end());
    EXPECT_EQ(ReadFile(path), Bytes(FileText(lines, i, stored), GetParam()));
    const Settings again = Settings::Read(SettingsFile(path));
    for (size_t j = 0; j < kSettingCount; ++j) {
      if (j != i) {
        EXPECT_EQ(again.Text({j}), lines[j].read) << kSettings[j].key;
      }
    }
    EXPECT_EQ(again.Text({i}), flag ? "0" : "Novo/Ção " + std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, SettingsRoundTrip,
                         ::testing::Values(FileBytes::kUtf8, FileBytes::kUtf8Bom, FileBytes::kUtf16Le,
                                           FileBytes::kUtf16Be, FileBytes::kWindows1252),
                         [](const auto& info) { return std::string(test::FileBytesName(info.param)); });

TEST(Settings, AKeyTheFileLacksIsWrittenOnlyWhenHeld) {
  TempDir dir;
  const std::string path = dir / "s.ini";
  WriteFile(path, "[WEBSERVICE]\nUrl=http://p/\n");
  SettingsFile file(path);
  Settings settings = Settings::Read(file);
  EXPECT_FALSE(settings.Holds(Setting("WEBSERVICE", "Key")));
  settings.Write(file);
  EXPECT_EQ(ReadFile(path), "[WEBSERVICE]\nUrl=http://p/\n");
  settings.Set(Setting("WEBSERVICE", "Uploads"), "8");
  settings.Write(file);
  EXPECT_EQ(ReadFile(path), "[WEBSERVICE]\nUrl=http://p/\nUploads=8\n");
}

TEST(Settings, AChangeMadeMeanwhileByAnotherProgramIsKept) {
  TempDir dir;
  const std::string path = dir / "s.ini";
  WriteFile(path, "[WEBSERVICE]\nUrl=http://p/\nKey=old\n");
  SettingsFile file(path);
  Settings settings = Settings::Read(file);
  WriteFile(path, "[WEBSERVICE]\nUrl=http://p/\nKey=edited by hand\n");
  settings.Set(Setting("WEBSERVICE", "Url"), "http://q/");
  settings.Drop(Setting("WEBSERVICE", "Key"));
  settings.Write(file);
  EXPECT_EQ(ReadFile(path), "[WEBSERVICE]\nUrl=http://q/\nKey=edited by hand\n");
}

// The first-run file reads back as the table's first-run values, and only
// those keys are in it.
TEST(Settings, FirstRunFileHoldsTheFirstRunValues) {
  TempDir dir;
  const std::string path = dir / "s.ini";
  WriteFile(path, Settings::FirstRun().NewFileText());
  const Settings read = Settings::Read(SettingsFile(path));
  for (size_t i = 0; i < kSettingCount; ++i) {
    SCOPED_TRACE(std::string(kSettings[i].key));
    EXPECT_EQ(read.Holds({i}), kSettings[i].first_run != nullptr);
    if (kSettings[i].first_run) {
      EXPECT_EQ(read.Text({i}), kSettings[i].first_run);
    }
  }
  const DatabaseSettings db = DatabaseSettingsOf(read);
  EXPECT_EQ(db.DriverID, "SQLite");
  EXPECT_EQ(db.Database, "synczelcora.db");
  EXPECT_FALSE(ConfigValuesOf(read).startWithWindows);
}

TEST(Settings, EveryKeyIsInTheTableOnce) {
  for (size_t i = 0; i < kSettingCount; ++i) {
    const std::optional<SettingId> found = FindSetting(kSettings[i].section, kSettings[i].key);
    ASSERT_TRUE(found) << kSettings[i].key;
    EXPECT_EQ(found->index, i) << kSettings[i].key << " is in the table twice";
  }
  // The file compares names ignoring case, and so does the look-up.
  EXPECT_EQ(FindSetting("webservice", "URL")->index, Setting("WEBSERVICE", "Url").index);
  EXPECT_FALSE(FindSetting("DATA", "Url"));
}

// The README tells users every key, in Portuguese and in English: a key
// added to the table and not there is a key nobody knows of.
TEST(Settings, TheReadmeNamesEveryKeyInBothLanguages) {
#ifdef _WIN32
  GTEST_SKIP() << "the source tree is checked by the Linux suite";
#endif
  const std::string readme = ReadFile(std::string(SZ_TEST_SOURCE_DIR) + "/README.md");
  const size_t english = readme.find("\n## English");
  ASSERT_NE(english, std::string::npos);
  const std::string halves[] = {readme.substr(0, english), readme.substr(english)};
  for (const SettingRow& row : kSettings) {
    for (const std::string& half : halves) {
      const std::string key(row.key);
      const bool named = half.find("`" + key + "`") != std::string::npos || half.find("`" + key + "=") != std::string::npos;
      EXPECT_TRUE(named) << row.section << "/" << key << (&half == &halves[0] ? " (Português)" : " (English)");
    }
  }
}

TEST(Settings, AFolderKeyOutsideTheTableIsRefusedBeforeAnythingIsWritten) {
  test::ProgramHome home;
  WriteFile(home.IniPath(), "[DATA]\ncte_upload_xml=/a\n");
  ConfigValues values;
  values.folders = {{"cte_upload_xml", "/b"}, {"cte_upload_xmll", "/c"}};
  EXPECT_THROW(WriteConfiguration(values), Error);
  EXPECT_EQ(ReadFile(home.IniPath()), "[DATA]\ncte_upload_xml=/a\n");
}

}  // namespace
}  // namespace sz
