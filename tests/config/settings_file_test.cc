/*
 * Checks SettingsFile, the INI reader and writer, together with ParseFlag, text encoding detection
 * and the Settings loaders. Section and key names match without regard to case, and the first
 * match wins; blanks and one pair of matching quotes are trimmed, and a value is cut to 2047
 * characters. One object parses the file once, and each write starts again from the file on disk.
 * A write changes only the bytes of the value concerned, or adds a key after the section's last
 * non-blank line, or adds a new section at the end, keeping the file's line ends, byte-order mark,
 * encoding, mode and symbolic link. A failed write leaves the file as it was and reports "Unable
 * to write to <path>".
 */
#include "config/settings_file.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/errors.h"
#include "config/settings.h"
#include "config/text_encoding.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "support/text_bytes.h"

namespace sz {
namespace {

using test::ListDir;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// content is written as the file's exact bytes; expected is what ReadString must return for
// section and key.
struct ReadCase {
  const char* name;
  std::string content;
  std::string section;
  std::string key;
  std::string expected;
};

// Only the case name is printed, which keeps gtest messages short when a case fails.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadRules : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadRules, ReadsLikeTheProfileFunctions) {
  const ReadCase& c = GetParam();
  TempDir dir;
  WriteFile(dir / "s.ini", c.content);
  // A new object for each case, because one object would keep its first parse.
  EXPECT_EQ(SettingsFile(dir / "s.ini").ReadString(c.section, c.key), c.expected);
}

// Two sections, used to check case-blind names and that a key is looked up only inside its own
// section.
const std::string kBasic = "[DATA]\ncte_upload_xml=/srv/cte\n[WEBSERVICE]\nUrl=http://p/\n";

// Some cases go against first guesses: only the outer pair of quotes goes, and none when the two
// ends differ; an empty first value still beats a later one; the section that first has the key
// wins, so a repeated header is searched again when the first has no match; text after "]" is
// ignored; a lone CR at the end of the file and a UTF-8 byte-order mark are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRules,
    ::testing::Values(
        ReadCase{"plain", kBasic, "DATA", "cte_upload_xml", "/srv/cte"},
        ReadCase{"section_case", kBasic, "data", "cte_upload_xml", "/srv/cte"},
        ReadCase{"key_case", kBasic, "WebService", "URL", "http://p/"},
        ReadCase{"absent_key", kBasic, "DATA", "mdfe_upload_xml", ""},
        ReadCase{"absent_section", kBasic, "BANCO", "Url", ""},
        ReadCase{"key_of_other_section", kBasic, "DATA", "Url", ""},
        ReadCase{"blanks_around", "[ DATA ]\n  \tk \t=  a b \t\n", "DATA", "k", "a b"},
        ReadCase{"double_quotes", "[s]\nk= \" a b \" \n", "s", "k", " a b "},
        ReadCase{"single_quotes", "[s]\nk='x'\n", "s", "k", "x"},
        ReadCase{"one_pair_only", "[s]\nk=\"\"x\"\"\n", "s", "k", "\"x\""},
        ReadCase{"mismatched_quotes", "[s]\nk=\"x'\n", "s", "k", "\"x'"},
        ReadCase{"lone_quote", "[s]\nk=\"\n", "s", "k", "\""},
        ReadCase{"empty_value", "[s]\nk=\nk=later\n", "s", "k", ""},
        ReadCase{"first_key_wins", "[s]\nk=1\nK=2\n", "s", "k", "1"},
        ReadCase{"first_section_wins", "[s]\nk=1\n[S]\nk=2\n", "s", "k", "1"},
        ReadCase{"repeated_section_searched", "[s]\na=1\n[t]\n[s]\nk=2\n", "s", "k", "2"},
        ReadCase{"equals_in_value", "[s]\nk=a=b\n", "s", "k", "a=b"},
        ReadCase{"comment_not_a_key", "[s]\n;k=1\n  ; k=2\nk=3\n", "s", "k", "3"},
        ReadCase{"line_without_equals", "[s]\nk\nk=4\n", "s", "k", "4"},
        ReadCase{"before_any_section", "k=1\n[s]\n", "s", "k", ""},
        ReadCase{"header_trailing_text", "[s] trailing\nk=5\n", "s", "k", "5"},
        ReadCase{"no_final_line_end", "[s]\nk=6", "s", "k", "6"},
        ReadCase{"cr_ending_the_file", "[s]\nk=6\r", "s", "k", "6"},
        ReadCase{"crlf_and_bom", "\xEF\xBB\xBF[s]\r\nk=7\r\nj=\"q\"\r\n", "s", "j", "q"},
        ReadCase{"bom_first_section", "\xEF\xBB\xBF[s]\r\nk=7\r\n", "s", "k", "7"},
        ReadCase{"utf8_value", "[s]\nk=Padaria São João\n", "s", "k", "Padaria São João"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit counts characters rather than bytes, so the é values (two bytes each in UTF-8) show
// where the cut falls.
TEST(SettingsFile, LongValuesAreCutTo2047Characters) {
  TempDir dir;
  SettingsFile ini(dir / "s.ini");
  std::string exact(2047, 'a');
  // "exact" fills the limit, "long" passes it, and "wide" has 2046 ASCII characters followed by
  // three é, so the 2047th character is the first é.
  WriteFile(ini.Path(), "[s]\nexact=" + exact + "\nlong=" + std::string(3000, 'b') +
                            "\nwide=" + std::string(2046, 'c') + "ééé\n");
  EXPECT_EQ(ini.ReadString("s", "exact"), exact);
  // 3000 is cut to 2047 'b'.
  EXPECT_EQ(ini.ReadString("s", "long"), std::string(2047, 'b'));
  // Characters, not bytes: the cut never splits a multi-byte character.
  EXPECT_EQ(ini.ReadString("s", "wide"), std::string(2046, 'c') + "é");
}

// One object reads the file once: later reads come from that parse, so a
// change made meanwhile shows only through a new object or after the object's
// own write, which starts from the file as it is then.
TEST(SettingsFile, OneObjectParsesTheFileOnce) {
  TempDir dir;
  SettingsFile ini(dir / "s.ini");
  WriteFile(ini.Path(), "[s]\nk=1\n");
  EXPECT_EQ(ini.ReadString("s", "k"), "1");
  WriteFile(ini.Path(), "[s]\nk=2\n");
  // The file now holds 2, but this object still answers from its first parse; a case-blind lookup
  // does not trigger a fresh read either.
  EXPECT_EQ(ini.ReadString("S", "K"), "1");
  EXPECT_EQ(SettingsFile(ini.Path()).ReadString("s", "k"), "2");
  // The write parses the file as it is now (k=2), appends j after the last line of [s], and
  // refreshes this object's parse, which is why k then reads 2.
  ini.WriteString("s", "j", "3");
  EXPECT_EQ(ReadFile(ini.Path()), "[s]\nk=2\nj=3\n");
  EXPECT_EQ(ini.ReadString("s", "k"), "2");
  EXPECT_EQ(ini.ReadString("s", "j"), "3");
}

// Millions of blank lines (and blank-only lines) cost one pass and no room;
// reads and writes around them keep every rule.
TEST(SettingsFile, BlankLinesAroundSettings) {
  TempDir dir;
  // 4 << 20 is 4,194,304 newline characters, placed between and around every part of the file.
  const std::string blanks(4 << 20, '\n');
  SettingsFile ini(dir / "s.ini");
  WriteFile(ini.Path(), blanks + "[DATA]\n" + blanks + "k = 1\n \t\n" + blanks + "[B]\nx=y\n" + blanks);
  EXPECT_EQ(ini.ReadString("data", "k"), "1");
  EXPECT_EQ(ini.ReadString("b", "x"), "y");
  // The new key goes right after "k = 1", before the blank-only line " \t" and the blank lines
  // after it, so trailing blanks stay at the end of the section.
  ini.WriteString("DATA", "j", "2");
  // The file already ends on blank lines, so [C] is appended with no extra blank line in front of
  // it.
  ini.WriteString("C", "z", "3");
  EXPECT_EQ(ReadFile(ini.Path()),
            blanks + "[DATA]\n" + blanks + "k = 1\nj=2\n \t\n" + blanks + "[B]\nx=y\n" + blanks + "[C]\nz=3\n");
  EXPECT_EQ(ini.ReadString("data", "j"), "2");
}

TEST(SettingsFile, MissingOrUnreadableFileReadsEmpty) {
  TempDir dir;
  test::MakeDirs(dir / "folder.ini");
  WriteFile(dir / "plain", "x");
  // The three paths are a missing file, a folder with the file's name, and a path under a regular
  // file; each reads empty and false.
  for (const std::string& path : {dir / "none.ini", dir / "folder.ini", dir / "plain/s.ini"}) {
    SettingsFile ini(path);
    EXPECT_EQ(ini.ReadString("config", "inciarwindows"), "") << path;
    EXPECT_FALSE(ini.ReadBool("config", "inciarwindows")) << path;
    // A missing file is no problem; one that cannot be read is named.
    if (path == dir / "none.ini") {
      // Only a file that exists but cannot be read sets ReadProblem, and the message names its
      // path.
      EXPECT_EQ(ini.ReadProblem(), "") << path;
    } else {
      EXPECT_NE(ini.ReadProblem().find("Unable to read " + path), std::string::npos) << ini.ReadProblem();
    }
  }
}

struct FlagCase {
  const char* text;
  bool on;
};

// Prints the text in quotes with the expected result, so blanks and the empty string show in
// failures.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << '"' << c.text << "\" is " << (c.on ? "on" : "off"); }

// The flag's text spelled out as a test name: "-0x1" is minus0x1.
std::string FlagName(std::string_view text) {
  std::string name;
  // gtest names allow only letters, digits and underscores, so these four characters are spelled
  // out and every other character is kept; "0x1" needs no change.
  for (char c : text) {
    if (c == '-') name += "minus";
    else if (c == '+') name += "plus";
    else if (c == '$') name += "dollar";
    else if (c == ' ') name += "_space";
    else name += c;
  }
  // An empty text would give an empty test name, so it is called "empty".
  return name.empty() ? "empty" : name;
}

class Flags : public ::testing::TestWithParam<FlagCase> {};

TEST_P(Flags, ParsesAs32BitInteger) {
  EXPECT_EQ(ParseFlag(GetParam().text), GetParam().on) << '"' << GetParam().text << '"';
}

// True only for a nonzero whole number that fills the text: decimal with an optional sign within
// -2147483648..2147483647, or hex after "0x", "0X" or "$" up to FFFFFFFF, leading zeros allowed.
// Anything after the number (a blank, a letter), a sign before hex, words such as "yes", and
// values past 32 bits are false; decimal 2147483648 is refused while hex FFFFFFFF passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Flags,
    ::testing::Values(FlagCase{"1", true}, FlagCase{"0", false}, FlagCase{"", false},
                      FlagCase{"yes", false}, FlagCase{"true", false}, FlagCase{"0x1", true},
                      FlagCase{"0X0", false}, FlagCase{"0xff", true}, FlagCase{"$FF", true},
                      FlagCase{"$", false}, FlagCase{"0x", false}, FlagCase{"0xG", false},
                      FlagCase{"$FFFFFFFF", true}, FlagCase{"0x100000000", false},
                      FlagCase{"0x00000000001", true}, FlagCase{"-1", true},
                      FlagCase{"+2", true}, FlagCase{"-0", false}, FlagCase{"-", false},
                      FlagCase{"007", true}, FlagCase{"2147483647", true},
                      FlagCase{"2147483648", false}, FlagCase{"-2147483648", true},
                      FlagCase{"-2147483649", false}, FlagCase{"4294967296", false},
                      FlagCase{"99999999999999999999999", false}, FlagCase{"1 ", false},
                      FlagCase{"1a", false}, FlagCase{"-0x1", false}),
    [](const auto& info) { return FlagName(info.param.text); });

TEST(SettingsFile, ReadBoolUsesTheFlagRules) {
  TempDir dir;
  SettingsFile ini(dir / "s.ini");
  // Quotes are stripped before the flag rules apply, so "0x1" in quotes is true; the section name
  // matches regardless of case.
  WriteFile(ini.Path(), "[config]\ninciarwindows = \"0x1\"\nother=yes\n");
  EXPECT_TRUE(ini.ReadBool("CONFIG", "inciarwindows"));
  EXPECT_FALSE(ini.ReadBool("config", "other"));
}

TEST(SettingsFile, WritesKeepEveryOtherLine) {
  TempDir dir;
  SettingsFile ini(dir / "s.ini");
  WriteFile(ini.Path(),
            "; settings of the agent\r\n"
            "[DATA]\r\n"
            "Cte_Upload_Xml = /old\r\n"
            "; keep me\r\n"
            "unknown line\r\n"
            "\r\n"
            "[BANCO]\r\n"
            "DRIVERID=SQLite\r\n"
            "PASSWORD=\"s3cret\"\r\n");
  // The key keeps its original spelling and " = " spacing; only the value's bytes change, and the
  // CRLF line end is kept.
  ini.WriteString("data", "cte_upload_xml", "/new");
  // A new key is placed after the section's last non-blank line ("unknown line", which is not a
  // key) and before the blank line.
  ini.WriteString("DATA", "mdfe_upload_xml", "/mdfe");
  // The file ends on a non-blank line, so the new section gets a blank line before it, and all new
  // lines use the file's CRLF.
  ini.WriteString("WEBSERVICE", "Url", "http://p/");
  // WriteBool writes "1" for true.
  ini.WriteBool("config", "inciarwindows", true);
  EXPECT_EQ(ReadFile(ini.Path()),
            "; settings of the agent\r\n"
            "[DATA]\r\n"
            "Cte_Upload_Xml = /new\r\n"
            "; keep me\r\n"
            "unknown line\r\n"
            "mdfe_upload_xml=/mdfe\r\n"
            "\r\n"
            "[BANCO]\r\n"
            "DRIVERID=SQLite\r\n"
            "PASSWORD=\"s3cret\"\r\n"
            "\r\n"
            "[WEBSERVICE]\r\n"
            "Url=http://p/\r\n"
            "\r\n"
            "[config]\r\n"
            "inciarwindows=1\r\n");
  // The password keeps its quotes in the file, and reading strips them again.
  EXPECT_EQ(ini.ReadString("BANCO", "PASSWORD"), "s3cret");
  // The write goes through no temporary file that outlives it in the folder.
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"s.ini"}) << "no temporary file left";
}

TEST(SettingsFile, WriteCreatesFileAndHandlesOddEndings) {
  TempDir dir;
  SettingsFile fresh(dir / "new.ini");
  // A new file has no line end to copy, so "\n" is used and no blank line comes before the first
  // section.
  fresh.WriteString("DATA", "k", "v");
  EXPECT_EQ(ReadFile(fresh.Path()), "[DATA]\nk=v\n");

  // Last line without a line end, first-match-wins key, byte-order mark kept.
  SettingsFile odd(dir / "odd.ini");
  // The byte-order mark stays; only the first "k" is replaced; the last line, which had no line
  // end, gets "\n" before the new key.
  WriteFile(odd.Path(), "\xEF\xBB\xBF[s]\nk=1\nk=2");
  odd.WriteString("S", "k", "3");
  odd.WriteString("s", "j", "4");
  EXPECT_EQ(ReadFile(odd.Path()), "\xEF\xBB\xBF[s]\nk=3\nk=2\nj=4\n");

  SettingsFile cr_end(dir / "cr.ini");
  // A lone CR at the end is completed to CR LF so the appended line does not join it, while the
  // new line uses "\n"; k still reads as 1.
  WriteFile(cr_end.Path(), "[s]\nk=1\r");
  cr_end.WriteString("s", "j", "2");
  EXPECT_EQ(ReadFile(cr_end.Path()), "[s]\nk=1\r\nj=2\n");
  EXPECT_EQ(cr_end.ReadString("s", "k"), "1");

  SettingsFile bom_only(dir / "bom.ini");
  // A file holding only a byte-order mark counts as empty, and the mark stays before the new
  // section.
  WriteFile(bom_only.Path(), "\xEF\xBB\xBF");
  bom_only.WriteString("s", "k", "1");
  EXPECT_EQ(ReadFile(bom_only.Path()), "\xEF\xBB\xBF[s]\nk=1\n");
}

TEST(SettingsFile, ValuesComeBackAsWritten) {
  TempDir dir;
  SettingsFile ini(dir / "s.ini");
  // Each value survives a write and a read even though reading trims blanks and strips quotes, so
  // the writer must spell such values in a way the read rules turn back into the original.
  for (const std::string value : {"", " lead", "trail\t", "\"quoted\"", "'q'", "\"", "a \"b\" c",
                                  "C:\\XML\\NFe", "São Paulo/ç", "x=y;z"}) {
    ini.WriteString("DATA", "k", value);
    EXPECT_EQ(ini.ReadString("DATA", "k"), value);
  }
}

TEST(SettingsFile, LineBreakInValueIsRefused) {
  TempDir dir;
  SettingsFile ini(dir / "s.ini");
  WriteFile(ini.Path(), "[DATA]\ncte_upload_xml=/old\n");
  // Every form of line break (LF, CR, CR LF) is refused, with an error naming the key and "line
  // break", and the file is left untouched.
  for (const std::string value : {"/a\nb", "/a\rb", "/a\r\n"}) {
    try {
      ini.WriteString("DATA", "cte_upload_xml", value);
      ADD_FAILURE() << "no error for a line break";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("cte_upload_xml"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("line break"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(ReadFile(ini.Path()), "[DATA]\ncte_upload_xml=/old\n");
}

TEST(SettingsFile, UnwritableFileGivesUnableToWrite) {
  TempDir dir;
  test::MakeDirs(dir / "folder.ini");  // a folder where the file must go
  WriteFile(dir / "plain", "x");       // a regular file where a folder must be
  // The three paths are a folder in the file's place, a path under a regular file, and a path in a
  // missing folder; each write must fail with the exact message.
  for (const std::string& path : {dir / "folder.ini", dir / "plain/s.ini", dir / "gone/s.ini"}) {
    SettingsFile ini(path);
    try {
      ini.WriteString("DATA", "k", "v");
      ADD_FAILURE() << "no error for " << path;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
    }
  }
  // The failed writes created nothing: no "gone" folder, no leftover file beside the targets or
  // inside folder.ini.
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"folder.ini", "plain"}));
  EXPECT_EQ(ListDir(dir / "folder.ini"), std::vector<std::string>{});
}

TEST(SettingsFile, WriteFailingOnDiskLimitKeepsOldContent) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process file size limit to stand in for a full disk";
#else
  // A file size limit stands in for a full disk: root is bound by it too.
  TempDir dir;
  SettingsFile ini(dir / "s.ini");
  WriteFile(ini.Path(), "[DATA]\nk=old\n");
  std::string message;
  try {
    // 2000 bytes cannot fit under a 1024-byte limit; the old content and the folder listing below
    // show that no part of the new text reached the file.
    test::ScopedFileSizeLimit limit(1024);
    ini.WriteString("DATA", "k", std::string(2000, 'x'));
  } catch (const Error& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Unable to write to " + ini.Path());
  EXPECT_EQ(ReadFile(ini.Path()), "[DATA]\nk=old\n");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"s.ini"});
#endif
}

TEST(SettingsFile, WriteKeepsModeAndSymbolicLink) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permission bits; Windows files have none";
#else
  TempDir dir;
  WriteFile(dir / "real.ini", "[s]\nk=1\n");
  ASSERT_EQ(chmod((dir / "real.ini").c_str(), 0640), 0);
  // The link target is relative, so the writer must resolve it against the link's folder.
  std::filesystem::create_symlink("real.ini", dir / "link.ini");
  SettingsFile(dir / "link.ini").WriteString("s", "k", "2");
  struct stat st {};
  ASSERT_EQ(lstat((dir / "link.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat((dir / "real.ini").c_str(), &st), 0);
  // Masking with 07777 keeps the permission bits together with the setuid, setgid and sticky bits,
  // so any change to these would show.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(dir / "real.ini"), "[s]\nk=2\n");
#endif
}

// A settings file as Notepad, the profile functions or an editor wrote it:
// read in its encoding, and a write changes that one value's bytes only.
class Encodings : public ::testing::TestWithParam<test::FileBytes> {};

TEST_P(Encodings, ReadsAndWritesBackInTheFilesEncoding) {
  const test::FileBytes kind = GetParam();
  const std::u16string before =
      u"; Configuração do agente\r\n"
      u"[DATA]\r\n"
      u"nfe_upload_xml_1=C:\\Notas\\Exportação\r\n"
      u"cte_upload_xml = \"C:\\Notas\\Cancelações \"  \r\n"
      u"[WEBSERVICE]\r\n"
      u"Url=http://127.0.0.1:1/\r\n";
  TempDir dir;
  SettingsFile ini(dir / "s.ini");
  WriteFile(ini.Path(), Bytes(before, kind));
  EXPECT_EQ(ini.ReadString("DATA", "nfe_upload_xml_1"), "C:\\Notas\\Exportação");
  // The quotes keep the inner trailing blank; the blanks after the closing quote are trimmed.
  EXPECT_EQ(ini.ReadString("DATA", "cte_upload_xml"), "C:\\Notas\\Cancelações ");
  EXPECT_EQ(ini.ReadString("WEBSERVICE", "Url"), "http://127.0.0.1:1/");

  // The whole text after "= " up to the line end is replaced, quotes and trailing blanks included;
  // the new value has no blank at its ends, so it is written without quotes.
  ini.WriteString("DATA", "cte_upload_xml", "D:\\Relatórios");
  // É and € both exist in Windows-1252, so every encoding under test can hold this new key.
  ini.WriteString("DATA", "mdfe_upload_xml", "É€");
  const std::u16string after =
      u"; Configuração do agente\r\n"
      u"[DATA]\r\n"
      u"nfe_upload_xml_1=C:\\Notas\\Exportação\r\n"
      u"cte_upload_xml = D:\\Relatórios\r\n"
      u"mdfe_upload_xml=É€\r\n"
      u"[WEBSERVICE]\r\n"
      u"Url=http://127.0.0.1:1/\r\n";
  // The whole file is compared in its own encoding: only the edited value and the added line
  // differ from the original.
  EXPECT_EQ(ReadFile(ini.Path()), Bytes(after, kind));
  EXPECT_EQ(ini.ReadString("DATA", "cte_upload_xml"), "D:\\Relatórios");
  EXPECT_EQ(ini.ReadString("DATA", "mdfe_upload_xml"), "É€");
  EXPECT_EQ(ini.ReadString("DATA", "nfe_upload_xml_1"), "C:\\Notas\\Exportação");
}

INSTANTIATE_TEST_SUITE_P(Files, Encodings,
                         ::testing::Values(test::FileBytes::kUtf8, test::FileBytes::kUtf8Bom,
                                           test::FileBytes::kUtf16Le, test::FileBytes::kUtf16Be,
                                           test::FileBytes::kWindows1252),
                         [](const auto& info) { return std::string(test::FileBytesName(info.param)); });

TEST(SettingsFile, EncodingIsJudgedFromTheBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string value;  // of [s] k, as UTF-8
  };
  // Valid UTF-8 wins over Windows-1252; a single invalid byte makes the whole file Windows-1252;
  // after a UTF-8 mark, bytes that are not UTF-8 pass through unchanged; UTF-16 is recognised only
  // after its mark, otherwise the key does not match and the read is empty. Explicit lengths are
  // given because the UTF-16 strings contain NUL bytes.
  const Case cases[] = {
      // Valid UTF-8 is UTF-8, even when Windows-1252 meant "Ã§".
      {"valid_utf8_wins", "[s]\nk=\xC3\xA7\n", "ç"},
      {"windows_1252", "[s]\nk=Exporta\xE7\xE3o\n", "Exportação"},
      {"windows_1252_high_bytes", "[s]\nk=\x80\x81\x8A\x9D\x9F\xFF\n", "€\u0081Š\u009DŸÿ"},
      // One stray byte makes the whole file Windows-1252.
      {"one_bad_byte_decides", "[s]\nk=\xC3\xA7\nj=\xE7\n", "Ã§"},
      // After a UTF-8 mark, bytes that are not UTF-8 come as they are.
      {"utf8_bom_stray_byte", "\xEF\xBB\xBF[s]\nk=a\xE7\n", "a\xE7"},
      {"utf16_le_pair", std::string("\xFF\xFE[\0s\0]\0\n\0k\0=\0\x3D\xD8\x00\xDE\n\0", 20), "\xF0\x9F\x98\x80"},
      {"utf16_be", std::string("\xFE\xFF\0[\0s\0]\0\n\0k\0=\0\xE7", 16), "ç"},
      // Without its mark UTF-16 is not recognised (Notepad always writes one).
      {"utf16_without_mark", std::string("[\0s\0]\0\n\0k\0=\0x\0", 14), ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "s.ini", c.bytes);
    EXPECT_EQ(SettingsFile(dir / "s.ini").ReadString("s", "k"), c.value);
    // Decoding and encoding back gives the same bytes.
    EXPECT_EQ(EncodeText(DecodeText(c.bytes)), c.bytes);
  }
  // Odd cases of UTF-16 travel unchanged too: an unpaired surrogate, an odd
  // last byte.
  for (const std::string& bytes : {std::string("\xFF\xFEk\0=\0\x00\xD8x\0", 10), std::string("\xFE\xFF\0k\0=\xDC\x00\0x!", 11)}) {
    // An unpaired surrogate and an odd last byte must survive decoding and encoding byte for byte.
    EXPECT_EQ(EncodeText(DecodeText(bytes)), bytes);
  }
}

TEST(SettingsFile, ValueTheFileCannotHoldIsRefused) {
  struct Case {
    const char* name;
    std::string file;
    std::string value;
    std::string says;
  };
  // Refusals: a character Windows-1252 lacks; bytes that would make a Windows-1252 file valid
  // UTF-8 and so change how all of it is read; and non-UTF-8 bytes written into a UTF-8 file,
  // which a file of plain ASCII counts as.
  const Case cases[] = {
      {"not_in_windows_1252", "[s]\nk=Exporta\xE7\xE3o\n", "Łódź", "Windows-1252"},
      // The new bytes alone would make the file valid UTF-8, read as "ç".
      {"would_turn_into_utf8", "[s]\nk=\xE7\n", "Ã§", "Windows-1252"},
      {"not_utf8", "[s]\nk=x\n", "a\xE7", "UTF-8"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFile ini(dir / "s.ini");
    WriteFile(ini.Path(), c.file);
    try {
      ini.WriteString("s", "k", c.value);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      const std::string message = e.what();
      // The message names the value as "[s] k" together with the file's encoding.
      EXPECT_NE(message.find("[s] k"), std::string::npos) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }
    // A refused value leaves the file exactly as it was.
    EXPECT_EQ(ReadFile(ini.Path()), c.file);
  }
}

TEST(Settings, LoadsDatabaseParamsAndBaseUrl) {
  test::ProgramHome home;
  WriteFile(home.IniPath(),
            "[BANCO]\nDRIVERID=SQLite\nSERVER=localhost\nPORT=5432\nDATABASE=/data/reg.db\n"
            "USER=zel\nPASSWORD=\"p w\"\n[WEBSERVICE]\nurl = https://portal.example/\n");
  LoadDatabaseParams();
  LoadBaseUrl();
  EXPECT_EQ(DatabaseParams.DriverID, "SQLite");
  EXPECT_EQ(DatabaseParams.Server, "localhost");
  EXPECT_EQ(DatabaseParams.Port, "5432");
  EXPECT_EQ(DatabaseParams.Database, "/data/reg.db");
  EXPECT_EQ(DatabaseParams.User, "zel");
  // The password's quotes are stripped, and the lowercase "url" still matches Url.
  EXPECT_EQ(DatabaseParams.Password, "p w");
  EXPECT_EQ(BaseUrl, "https://portal.example/");

  std::filesystem::remove(home.IniPath());
  // With the file gone, a reload sets the fields to empty instead of keeping the previous values.
  LoadDatabaseParams();
  LoadBaseUrl();
  EXPECT_EQ(DatabaseParams.Database, "");
  EXPECT_EQ(BaseUrl, "");
}

}  // namespace
}  // namespace sz
