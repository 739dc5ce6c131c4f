// The program's own files are named after the executable and sit beside it.
// On Windows the same program is synczelcora.exe (the window) and
// synczelcora.com (the console): both must find one settings file, one
// folder for the register and LOG.
#include <gtest/gtest.h>

#include <string>

#include "config/paths.h"

namespace sz::test {
namespace {

struct PathCase {
  const char* name;
  const char* executable;
  const char* settings;
  const char* folder;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class ProgramFiles : public ::testing::TestWithParam<PathCase> {
 protected:
  ~ProgramFiles() override { SetExecutablePathForTesting(""); }
};

TEST_P(ProgramFiles, NamedAfterTheExecutableBesideIt) {
  const PathCase& c = GetParam();
  SetExecutablePathForTesting(c.executable);
  EXPECT_EQ(SettingsFilePath(), c.settings);
  EXPECT_EQ(ExecutableDir(), c.folder);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ProgramFiles,
    ::testing::Values(
        PathCase{"LinuxProgram", "/opt/synczelcora/synczelcora", "/opt/synczelcora/synczelcora.ini", "/opt/synczelcora"},
        PathCase{"WindowProgram", "C:/Programas/SyncZelcora/synczelcora.exe", "C:/Programas/SyncZelcora/synczelcora.ini",
                 "C:/Programas/SyncZelcora"},
        PathCase{"ConsoleTwinFindsTheSameFile", "C:/Programas/SyncZelcora/synczelcora.com",
                 "C:/Programas/SyncZelcora/synczelcora.ini", "C:/Programas/SyncZelcora"},
        PathCase{"OnlyTheLastDotOfTheName", "C:/P/sync.zelcora.com", "C:/P/sync.zelcora.ini", "C:/P"},
        PathCase{"ADotInAFolderIsNoExtension", "/srv/v1.2/synczelcora", "/srv/v1.2/synczelcora.ini", "/srv/v1.2"},
        PathCase{"ALeadingDotIsNoExtension", "/srv/.synczelcora", "/srv/.synczelcora.ini", "/srv"},
        PathCase{"AtTheRoot", "/synczelcora", "/synczelcora.ini", "/"}
#ifdef _WIN32
        ,
        PathCase{"AtADriveRoot", "C:/synczelcora.exe", "C:/synczelcora.ini", "C:/"},
        PathCase{"OnAShare", "//servidor/zelcora/synczelcora.exe", "//servidor/zelcora/synczelcora.ini",
                 "//servidor/zelcora"}
#endif
        ),
    [](const auto& info) { return std::string(info.param.name); });

// A path from the settings file (the register's DATABASE): absolute as it
// is, relative below the program's folder.
TEST(BesideExecutable, AbsoluteAsItIsRelativeBelowTheProgram) {
  struct Case {
    const char* executable;
    const char* path;
    const char* opened;
  };
  const Case cases[] = {
      {"/opt/synczelcora/synczelcora", "synczelcora.db", "/opt/synczelcora/synczelcora.db"},
      {"/opt/synczelcora/synczelcora", "dados/reg.db", "/opt/synczelcora/dados/reg.db"},
      {"/opt/synczelcora/synczelcora", "", ""},
#ifdef _WIN32
      {"C:/Programas/SyncZelcora/synczelcora.exe", "C:\\Zelcora\\synczelcora.db", "C:\\Zelcora\\synczelcora.db"},
      {"C:/Programas/SyncZelcora/synczelcora.exe", "D:/Zelcora/synczelcora.db", "D:/Zelcora/synczelcora.db"},
      {"C:/Programas/SyncZelcora/synczelcora.exe", "\\\\servidor\\zelcora\\synczelcora.db",
       "\\\\servidor\\zelcora\\synczelcora.db"},
      {"C:/Programas/SyncZelcora/synczelcora.exe", "\\\\?\\C:\\z.db", "\\\\?\\C:\\z.db"},
      {"C:/Programas/SyncZelcora/synczelcora.exe", "dados\\reg.db", "C:/Programas/SyncZelcora/dados\\reg.db"},
      {"C:/synczelcora.exe", "reg.db", "C:/reg.db"},
#else
      {"/opt/synczelcora/synczelcora", "/srv/reg.db", "/srv/reg.db"},
      {"/synczelcora", "reg.db", "/reg.db"},
      // A Windows path copied into a Linux settings file is a relative name.
      {"/opt/synczelcora/synczelcora", "C:\\Zelcora\\reg.db", "/opt/synczelcora/C:\\Zelcora\\reg.db"},
#endif
  };
  for (const Case& c : cases) {
    SetExecutablePathForTesting(c.executable);
    EXPECT_EQ(BesideExecutable(c.path), c.opened) << c.path;
  }
  SetExecutablePathForTesting("");
}

}  // namespace
}  // namespace sz::test
