// Faults of the program's own files: the LOG folder and the settings file.
// Neither stops a document from being delivered nor loses one.
#include <filesystem>

#include "faults/fault_cases.h"

namespace sz::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace fs = std::filesystem;

// A regular file where the LOG folder should be, from the very first run:
// the log writer cannot be made. The run says so once and delivers.
TEST(LocalFaults, LogFolderInTheWayAtStart) {
  FaultHarness h;
  TwoFolders f(h);
  WriteFile(h.home().LogDir(), "not a folder");

  RunOutcome faulty = h.Step();
  EXPECT_TRUE(faulty.had_errors);
  EXPECT_EQ(faulty.ErrorLines(), 1u) << Join(faulty.screen);
  ASSERT_FALSE(faulty.screen.empty());
  EXPECT_THAT(faulty.screen[0], HasSubstr("Ocorreu um erro: Unable to create the folder " + h.home().LogDir() + "/"));
  EXPECT_EQ(faulty.Recorded(), (std::set<RouteHash>{f.sent_a, f.sent_b}));
  EXPECT_THAT(faulty.Sent(), UnorderedElementsAre(f.sent_a, f.sent_b));
  EXPECT_TRUE(faulty.ScreenHas("Processando Pasta: " + f.cte));

  fs::remove(h.home().LogDir());
  WriteFile(f.nfe + "/c.xml", SampleXml(3));
  RunOutcome clean = h.Step();
  ExpectCleanRun(clean, {f.sent_a, f.sent_b, {kNfeRoute, Sha1Hex(SampleXml(3))}});
  EXPECT_EQ(clean.uploads.size(), 1u);
  EXPECT_EQ(clean.LogCount("PROCESSANDO :"), 2u);  // the two configured folders
  EXPECT_EQ(clean.LogCount("/c.xml ENVIADO."), 1u);
}

// The LOG folder replaced by a file while the program runs (the writer
// exists): lines are lost, nothing else.
TEST(LocalFaults, LogFolderInTheWayLater) {
  FaultHarness h;
  TwoFolders f(h);
  ExpectCleanRun(h.Step(), {f.sent_a, f.sent_b});

  fs::remove_all(h.home().LogDir());
  WriteFile(h.home().LogDir(), "not a folder");
  WriteFile(f.nfe + "/c.xml", SampleXml(3));
  const RouteHash sent_c{kNfeRoute, Sha1Hex(SampleXml(3))};
  RunOutcome faulty = h.Step();
  ExpectCleanRun(faulty, {f.sent_a, f.sent_b, sent_c});
  EXPECT_THAT(faulty.Sent(), UnorderedElementsAre(sent_c));
  EXPECT_THAT(faulty.log, IsEmpty());

  fs::remove(h.home().LogDir());
  WriteFile(f.cte + "/d.xml", SampleXml(4));
  RunOutcome clean = h.Step();
  ExpectCleanRun(clean, {f.sent_a, f.sent_b, sent_c, {kCteRoute, Sha1Hex(SampleXml(4))}});
  EXPECT_EQ(clean.LogCount("/d.xml ENVIADO."), 1u);
}

// A folder where the settings file should be: it reads as empty, so no
// folder is configured; the run says why instead of only reporting thirteen
// folders as not configured. Nothing is sent or recorded.
TEST(LocalFaults, SettingsFileUnreadable) {
  FaultHarness h;
  TwoFolders f(h);
  const std::string ini = ReadFile(h.home().IniPath());
  fs::remove(h.home().IniPath());
  MakeDirs(h.home().IniPath());

  RunOutcome faulty = h.Step();
  EXPECT_TRUE(faulty.had_errors);
  EXPECT_EQ(faulty.ErrorLines(), 1u) << Join(faulty.screen);
  ASSERT_FALSE(faulty.screen.empty());
  EXPECT_THAT(faulty.screen[0], HasSubstr("Ocorreu um erro: Unable to read " + h.home().IniPath()));
  EXPECT_EQ(faulty.LogCount("ERRO: Unable to read " + h.home().IniPath()), 1u);
  // Every setting reads as empty: not configured, so not logged as missing.
  EXPECT_EQ(faulty.LogCount("NÃO EXISTE."), 0u);
  EXPECT_TRUE(faulty.ScreenHas("Pastas não configuradas: 13 de 13.")) << Join(faulty.screen);
  EXPECT_THAT(faulty.uploads, IsEmpty());
  EXPECT_THAT(faulty.rows, IsEmpty());

  fs::remove(h.home().IniPath());
  WriteFile(h.home().IniPath(), ini);
  RunOutcome clean = h.Step();
  ExpectCleanRun(clean, {f.sent_a, f.sent_b});
}

}  // namespace
}  // namespace sz::test
