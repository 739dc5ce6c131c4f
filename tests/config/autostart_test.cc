/*
 * Tests the start-at-login desktop entry. AutostartEntryPath takes its folder from XDG_CONFIG_HOME
 * and falls back to HOME/.config; SetStartWithWindows(true) writes the entry with quoted Exec and
 * Path lines, and SetStartWithWindows(false) removes it. An entry with other content is left
 * untouched, and errors are thrown as Error naming the path. The fixtures hold a ProgramHome and
 * an XdgConfigHome for each test, while ScopedEnv overrides one environment variable for the
 * length of a block.
 */
#include "config/autostart.h"

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/errors.h"
#include "config/paths.h"
#include "support/temp_dir.h"
#include "support/env.h"

namespace sz {
namespace {

namespace fs = std::filesystem;
using test::Exists;
using test::ReadFile;
using test::WriteFile;

// gtest builds this fixture anew for each TEST_F, so each test gets fresh helper members.
class Autostart : public ::testing::Test {
 protected:
  test::ProgramHome home_;
  test::XdgConfigHome xdg_;
};

TEST_F(Autostart, EntryPathFollowsXdgConfigHome) {
  EXPECT_EQ(AutostartEntryPath(), xdg_.dir() + "/autostart/SyncZelcora.desktop");
  test::ScopedEnv home("HOME", "/home/someone");
  {
    test::ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    // With XDG_CONFIG_HOME unset, the path falls back to HOME/.config.
    EXPECT_EQ(AutostartEntryPath(), "/home/someone/.config/autostart/SyncZelcora.desktop");
  }
  {
    test::ScopedEnv relative("XDG_CONFIG_HOME", "relative/conf");
    // A relative XDG_CONFIG_HOME is ignored in the same way as an unset one.
    EXPECT_EQ(AutostartEntryPath(), "/home/someone/.config/autostart/SyncZelcora.desktop");
  }
}

TEST_F(Autostart, OnTwiceCreatesOneEntryAndOffRemovesIt) {
  const std::string entry = AutostartEntryPath();
  SetStartWithWindows(true);
  const std::string expected = "[Desktop Entry]\nType=Application\nName=SyncZelcora\nExec=\"" +
                               home_.dir() + "/synczelcora\"\nPath=" + home_.dir() + "\n";
  EXPECT_EQ(ReadFile(entry), expected);
  // A second switch-on leaves a single file with the same content.
  SetStartWithWindows(true);
  EXPECT_EQ(test::ListDir(xdg_.dir() + "/autostart"), std::vector<std::string>{"SyncZelcora.desktop"});
  EXPECT_EQ(ReadFile(entry), expected);

  SetStartWithWindows(false);
  EXPECT_FALSE(Exists(entry));
  // Switching off when no entry exists must not throw.
  EXPECT_NO_THROW(SetStartWithWindows(false)) << "absent is no error";
}

TEST_F(Autostart, ForeignEntryIsLeftAsItIs) {
  const std::string foreign = "[Desktop Entry]\nType=Application\nExec=/opt/other/bin\n";
  WriteFile(AutostartEntryPath(), foreign);
  SetStartWithWindows(true);
  // Content the program did not write survives a switch-on.
  EXPECT_EQ(ReadFile(AutostartEntryPath()), foreign);
}

struct ExecCase {
  const char* name;
  std::string folder;  // under the program home
  std::string exec;    // expected Exec= value, the folder part after the home
  std::string path;    // expected Path= value, the folder part after the home
};

// gtest uses PrintTo to show a parameter, so failures name the case.
void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.name; }

class ExecQuoting : public ::testing::TestWithParam<ExecCase> {
 protected:
  test::ProgramHome home_;  // puts the program path back afterwards
  test::XdgConfigHome xdg_;
};

TEST_P(ExecQuoting, ExecAndPathFollowTheDesktopEntryRules) {
  const ExecCase& c = GetParam();
  // The program's location is set inside a folder whose name needs quoting.
  SetExecutablePathForTesting(home_.dir() + "/" + c.folder + "/synczelcora");
  SetStartWithWindows(true);
  const std::string content = ReadFile(AutostartEntryPath());
  EXPECT_NE(content.find("\nExec=\"" + home_.dir() + "/" + c.exec + "/synczelcora\"\n"),
            std::string::npos)
      << content;
  EXPECT_NE(content.find("\nPath=" + home_.dir() + "/" + c.path + "\n"), std::string::npos)
      << content;
}

// Path gets only the string layer: a backslash doubles and a tab becomes backslash-t, while
// quotes, backtick, dollar and percent stay as they are. For the folder a"b, Exec holds a\\"b
// while Path holds a"b.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecQuoting,
    ::testing::Values(
        ExecCase{"spaces", "Sync Zelcora", "Sync Zelcora", "Sync Zelcora"},
        // Quoting escapes " ` $ \ with a backslash; the string layer then
        // doubles every backslash.
        ExecCase{"double_quote", "a\"b", "a\\\\\"b", "a\"b"},
        ExecCase{"backtick_dollar", "a`b$c", "a\\\\`b\\\\$c", "a`b$c"},
        ExecCase{"backslash", "a\\b", "a\\\\\\\\b", "a\\\\b"},
        ExecCase{"percent", "100%", "100%%", "100%"},
        ExecCase{"single_quote", "it's", "it's", "it's"},
        ExecCase{"tab", "a\tb", "a\\tb", "a\\tb"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Autostart, CreatesMissingFolders) {
  test::ScopedEnv nested("XDG_CONFIG_HOME", xdg_.dir() + "/deep/conf");
  // Both deep/conf and autostart are missing, and the switch-on must create them.
  SetStartWithWindows(true);
  EXPECT_TRUE(Exists(xdg_.dir() + "/deep/conf/autostart/SyncZelcora.desktop"));
}

TEST_F(Autostart, FailuresNameThePath) {
  // A regular file where the autostart folder must be.
  WriteFile(xdg_.dir() + "/autostart", "in the way");
  try {
    SetStartWithWindows(true);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // The message must contain both the entry path and the system reason for the folder that
    // blocked it.
    EXPECT_NE(std::string(e.what()).find(AutostartEntryPath()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(xdg_.dir() + "/autostart: Not a directory"),
              std::string::npos)
        << e.what();
  }
  // The blocking file is removed so the second case can create its folder.
  fs::remove(xdg_.dir() + "/autostart");

  // A non-empty folder in the entry's place cannot be removed.
  WriteFile(AutostartEntryPath() + "/x", "x");
  try {
    SetStartWithWindows(false);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(AutostartEntryPath()), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace sz
