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
        PathCase{"AtTheRoot", "/synczelcora", "/synczelcora.ini", "/"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sz::test
