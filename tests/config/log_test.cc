#include "config/log.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/diretory.h"
#include "config/errors.h"
#include "config/paths.h"
#include "support/error_kind.h"
#include "support/temp_dir.h"

namespace sz {
namespace {

namespace fs = std::filesystem;
using test::Exists;
using test::ThrownKind;
using test::ListDir;
using test::MakeDirs;
using test::ProgramHome;
using test::ReadFile;
using test::WriteFile;

// Seconds since the epoch of a local "dd mm yyyy hh nn ss" taken from `m`
// starting at sub-match `first`.
std::time_t LocalTime(const std::smatch& m, int first) {
  std::tm tm{};
  tm.tm_mday = std::stoi(m[first]);
  tm.tm_mon = std::stoi(m[first + 1]) - 1;
  tm.tm_year = std::stoi(m[first + 2]) - 1900;
  tm.tm_hour = std::stoi(m[first + 3]);
  tm.tm_min = std::stoi(m[first + 4]);
  tm.tm_sec = std::stoi(m[first + 5]);
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(Diretory, FoldersBesideTheExecutable) {
  ProgramHome home;
  TDiretory& d = TDiretory::GetInstance();
  EXPECT_EQ(&d, &TDiretory::GetInstance());
  EXPECT_EQ(d.LOCALAPLICACAO, home.dir() + "/");
  EXPECT_EQ(d.LOCALLOG, home.dir() + "/LOG/");
  EXPECT_FALSE(Exists(home.LogDir()));
  EXPECT_EQ(d.getLOCALLOG(), home.dir() + "/LOG/");
  EXPECT_TRUE(fs::is_directory(home.LogDir()));
  EXPECT_EQ(d.getLOCALLOG(), home.dir() + "/LOG/") << "an existing folder is fine";
}

TEST(Diretory, CreatesOneLevelOnly) {
  ProgramHome home;
  SetExecutablePathForTesting(home.dir() + "/missing/synczelcora");
  TDiretory::ResetForTesting();
  EXPECT_EQ(ThrownKind([] { TDiretory::GetInstance().getLOCALLOG(); }), "not found");
  EXPECT_FALSE(Exists(home.dir() + "/missing"));
}

TEST(Log, LineFormatAndFileName) {
  ProgramHome home;
  std::time_t before = std::time(nullptr);
  TLog& log = TLog::GetInstance();
  EXPECT_EQ(&log, &TLog::GetInstance());
  log.INFO("TForm1.FormCreate", "INICIANDO APLICAÇÃO");
  log.ERRO("TProcessa.ProcessaPasta", "PASTA: /x - falhou");
  log.debug("T", "");
  std::time_t after = std::time(nullptr);

  std::smatch m;
  const std::string name = log.Filename();
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"((\d\d)(\d\d)(\d{4})(\d\d)(\d\d)(\d\d)\.txt)")))
      << name;
  std::time_t created = LocalTime(m, 1);
  EXPECT_LE(before, created);
  EXPECT_LE(created, after);
  EXPECT_EQ(ListDir(home.LogDir()), std::vector<std::string>{name});

  const std::string content = ReadFile(home.LogDir() + "/" + name);
  const std::regex line_re(
      R"((\d\d)/(\d\d)/(\d{4}) (\d\d):(\d\d):(\d\d)-(INFO|ERRO|DEBUG)-Class: (.*)-mensagem: (.*)\r\n)");
  std::vector<std::string> levels, classes, messages;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    std::string line = content.substr(pos, end + 2 - pos);
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    EXPECT_LE(before, LocalTime(m, 1));
    EXPECT_LE(LocalTime(m, 1), after);
    levels.push_back(m[7]);
    classes.push_back(m[8]);
    messages.push_back(m[9]);
    pos = end + 2;
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"INFO", "ERRO", "DEBUG"}));
  EXPECT_EQ(classes, (std::vector<std::string>{"TForm1.FormCreate", "TProcessa.ProcessaPasta", "T"}));
  EXPECT_EQ(messages, (std::vector<std::string>{"INICIANDO APLICAÇÃO", "PASTA: /x - falhou", ""}));
  EXPECT_EQ(content.substr(0, 3).find("\xEF\xBB\xBF"), std::string::npos) << "no byte-order mark";
}

TEST(Log, FileAppearsWithTheFirstLineAndComesBackWhenDeleted) {
  ProgramHome home;
  TLog& log = TLog::GetInstance();
  const std::string file = home.LogDir() + "/" + log.Filename();
  EXPECT_TRUE(fs::is_directory(home.LogDir())) << "the folder is made with the writer";
  EXPECT_FALSE(Exists(file));
  log.INFO("A", "one");
  ASSERT_TRUE(Exists(file));

  fs::remove(file);
  log.INFO("A", "two");
  log.INFO("A", "three");
  EXPECT_EQ(home.LogLines().size(), 2u);

  fs::remove_all(home.LogDir());  // the whole folder goes too
  log.ERRO("A", "four");
  ASSERT_EQ(home.LogLines().size(), 1u);
  EXPECT_NE(home.LogLines()[0].find("-ERRO-Class: A-mensagem: four"), std::string::npos);
}

TEST(Log, UnwritableLogFolderFailsUntilFixed) {
  ProgramHome home;
  WriteFile(home.LogDir(), "a file in the folder's place");
  EXPECT_EQ(ThrownKind([] { TLog::GetInstance(); }), "I/O");
  EXPECT_EQ(ThrownKind([] { TLog::GetInstance(); }), "I/O") << "nothing stored, the next call tries again";

  fs::remove(home.LogDir());
  TLog& log = TLog::GetInstance();
  log.INFO("A", "after the fix");
  ASSERT_EQ(home.LogLines().size(), 1u);

  // Once the writer exists a failing line is lost silently.
  fs::remove_all(home.LogDir());
  WriteFile(home.LogDir(), "in the way again");
  EXPECT_NO_THROW(log.INFO("A", "lost"));
  fs::remove(home.LogDir());
  log.INFO("A", "kept");
  ASSERT_EQ(home.LogLines().size(), 1u);
  EXPECT_NE(home.LogLines()[0].find("mensagem: kept"), std::string::npos);
}

TEST(Log, LinesFromSeveralThreadsStayWhole) {
  ProgramHome home;
  TLog& log = TLog::GetInstance();
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        log.INFO("T" + std::to_string(t), std::string(300, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = home.LogLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex line_re(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d-INFO-Class: T(\d)-mensagem: ([a-d])\2{299})");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1]));
  }
}

// Earlier log names in ascending order: 01012024000000.txt, 02012024000000.txt...
// Logs of `count` earlier starts, one a day from 1 January 2024 (28 days a
// month), oldest first. Past the 28th their names no longer sort by date
// ("01022024..." comes before "02012024...").
std::vector<std::string> EarlierLogs(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d2024000000.txt", i % 28 + 1, i / 28 + 1);
    names.push_back(buf);
  }
  return names;
}

struct RetentionCase {
  const char* name;
  int earlier;                      // regular earlier logs
  std::vector<std::string> extra;   // other entries; a trailing "/" makes a folder
  std::vector<std::string> deleted;
};

void PrintTo(const RetentionCase& c, std::ostream* os) { *os << c.name; }

class Retention : public ::testing::TestWithParam<RetentionCase> {};

TEST_P(Retention, KeepsTwentyNineEarlierLogs) {
  const RetentionCase& c = GetParam();
  test::TempDir dir;
  std::vector<std::string> all = EarlierLogs(c.earlier);
  // Created in reverse so creation order cannot stand in for name order.
  for (auto it = all.rbegin(); it != all.rend(); ++it) WriteFile(dir / *it, "old\r\n");
  for (const auto& e : c.extra) {
    if (e.back() == '/') {
      MakeDirs(dir / e);
      all.push_back(e.substr(0, e.size() - 1));
    } else {
      WriteFile(dir / e, "x");
      all.push_back(e);
    }
  }
  CleanOldLogs(dir.path());
  std::vector<std::string> expected;
  for (const auto& n : all) {
    if (std::find(c.deleted.begin(), c.deleted.end(), n) == c.deleted.end()) expected.push_back(n);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListDir(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Retention,
    ::testing::Values(
        RetentionCase{"thirty_five", 35, {}, {"01012024000000.txt", "02012024000000.txt",
                                              "03012024000000.txt", "04012024000000.txt",
                                              "05012024000000.txt", "06012024000000.txt"}},
        RetentionCase{"twenty_nine", 29, {}, {}},
        RetentionCase{"thirty", 30, {"notes.log", "LOG.TXT"}, {"01012024000000.txt"}},
        // Only this program's log names are counted or deleted: other ".txt"
        // files, hidden ones and folders are never touched.
        RetentionCase{"other_txt_files_kept", 30, {"notas.txt", "LEIAME.txt", "00000000000000.txt", ".hidden.txt"},
                      {"01012024000000.txt"}},
        RetentionCase{"hidden_not_counted", 29, {".hidden.txt"}, {}},
        RetentionCase{"folder_named_like_a_log", 30, {"01011999000000.txt/"}, {"01012024000000.txt"}},
        // Names dated after now (a clock once set ahead) count as the oldest:
        // they go first, and the real recent logs stay.
        RetentionCase{"dated_in_the_future", 29, {"01012099000000.txt", "31122098235959.txt"},
                      {"01012099000000.txt", "31122098235959.txt"}},
        RetentionCase{"twenty_nine_in_the_future", 5,
                      {"01012099000000.txt", "02012099000000.txt", "03012099000000.txt", "04012099000000.txt",
                       "05012099000000.txt", "06012099000000.txt", "07012099000000.txt", "08012099000000.txt",
                       "09012099000000.txt", "10012099000000.txt", "11012099000000.txt", "12012099000000.txt",
                       "13012099000000.txt", "14012099000000.txt", "15012099000000.txt", "16012099000000.txt",
                       "17012099000000.txt", "18012099000000.txt", "19012099000000.txt", "20012099000000.txt",
                       "21012099000000.txt", "22012099000000.txt", "23012099000000.txt", "24012099000000.txt",
                       "25012099000000.txt", "26012099000000.txt", "27012099000000.txt", "28012099000000.txt",
                       "29012099000000.txt"},
                      {"01012099000000.txt", "02012099000000.txt", "03012099000000.txt", "04012099000000.txt",
                       "05012099000000.txt"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Log, StartWithThirtyFiveEarlierLogs) {
  ProgramHome home;
  auto earlier = EarlierLogs(35);
  for (const auto& n : earlier) WriteFile(home.LogDir() + "/" + n, "old\r\n");
  TLog& log = TLog::GetInstance();
  std::vector<std::string> kept(earlier.begin() + 6, earlier.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(ListDir(home.LogDir()), kept);
  log.INFO("TForm1.FormCreate", "INICIANDO APLICAÇÃO");
  auto after = ListDir(home.LogDir());
  EXPECT_EQ(after.size(), 30u);
  EXPECT_TRUE(std::find(after.begin(), after.end(), log.Filename()) != after.end());
}

// The logs go by the date and time their names encode, not by their names'
// order: November's before December's, an old year before a new one; names
// that do not encode a date and time (a day 32, a month 13, an hour 24,
// other names) are not this program's logs and stay.
TEST(Log, StartDeletesTheOldestLogsAcrossMonthAndYear) {
  ProgramHome home;
  std::vector<std::string> logs;  // oldest first
  for (int day = 5; day <= 30; ++day) logs.push_back((day < 10 ? "0" : "") + std::to_string(day) + "112025093000.txt");
  for (const char* name : {"01122025080000.txt", "02122025235959.txt", "03122025000000.txt",
                           "31122025120000.txt", "01012026070000.txt"}) {
    logs.push_back(name);
  }
  const std::vector<std::string> malformed = {"32112025093000.txt", "01132025093000.txt", "01122025240000.txt",
                                              "notes.txt", "1122025093000.txt"};
  for (const auto& n : logs) WriteFile(home.LogDir() + "/" + n, "old\r\n");
  for (const auto& n : malformed) WriteFile(home.LogDir() + "/" + n, "x");
  // 31 logs: the two oldest go.
  TLog::GetInstance();
  std::vector<std::string> kept(logs.begin() + 2, logs.end());
  kept.insert(kept.end(), malformed.begin(), malformed.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(ListDir(home.LogDir()), kept);
}

// The LOG folder is never followed through a link: a LOG that is a link to
// a folder of other notes (and of files named like logs) loses nothing at
// the start, though the log is still written there.
TEST(Log, LogFolderThatIsALinkIsNotCleaned) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege Wine's user lacks on Windows";
#else
  ProgramHome home;
  test::TempDir elsewhere;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("nota" + std::to_string(i) + ".txt");
  for (const auto& n : EarlierLogs(35)) names.push_back(n);
  for (const auto& n : names) WriteFile(elsewhere / n, "x");
  fs::remove_all(home.LogDir());
  fs::create_directory_symlink(elsewhere.path(), home.LogDir());
  TLog& log = TLog::GetInstance();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(ListDir(elsewhere.path()), names);
  EXPECT_THAT(LogFilesIn(home.LogDir() + "/"), ::testing::IsEmpty());
  log.INFO("T", "linha");
  EXPECT_TRUE(Exists(elsewhere / log.Filename()));
#endif
}

// One event, one line, and nothing for a terminal to obey: every control
// character of a text (a file name) is shown as an escape.
TEST(Log, OneLineEscapesControlCharacters) {
  struct EscapeCase {
    std::string text, shown;
  };
  const EscapeCase cases[] = {
      {"a\nb\rc", "a\\nb\\rc"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"\x1b[2J\x1b]0;titulo\x07.xml", "\\x1b[2J\\x1b]0;titulo\\x07.xml"},
      {"tab\there\x7f", "tab\\there\\x7f"},
      {"csi\xc2\x9b" "31m", "csi\\u009b31m"},  // U+009B in UTF-8
      {"São Paulo/ção ß € 😀", "São Paulo/ção ß € 😀"},  // printable UTF-8 stays
      {"C:\\NFe\\a.xml", "C:\\NFe\\a.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(OneLine(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace sz
