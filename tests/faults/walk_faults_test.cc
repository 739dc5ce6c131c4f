// Faults of the walk: links that lead elsewhere, folder graphs that fan out,
// system folders set as watched folders, and paths the system cannot take.
// Nothing outside a configured folder is read or sent, every folder finishes,
// and what is skipped is said once per program start.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>

#include "config/settings_file.h"
#include "faults/fault_cases.h"

namespace sz::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

#ifndef _WIN32
void Link(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
}
#endif

// Links in the NF-e folder: followed only when they lead to something inside
// that same folder. A link left aside is logged once per program start.
#ifndef _WIN32
TEST(WalkFaults, LinksAreFollowedOnlyInsideTheFolder) {
  struct Case {
    const char* name;
    // Puts links (and what they point to) in place; returns the documents the
    // run must deliver besides a.xml and b.xml.
    std::function<std::vector<std::string>(FaultHarness&, TwoFolders&, const std::string& outside)> setup;
    std::vector<std::string> logged;  // each exactly once in the first run, never in the second
  };
  const std::string secret = SampleXml(90);  // valid XML outside every watched folder
  const Case cases[] = {
      {"file_outside",
       [](FaultHarness&, TwoFolders& f, const std::string& outside) -> std::vector<std::string> {
         Link(outside + "/secret.xml", f.nfe + "/leak.xml");
         return {};
       },
       {"LINK IGNORADO: XML/NFe/leak.xml -> "}},
      {"folder_outside",
       [](FaultHarness&, TwoFolders& f, const std::string& outside) -> std::vector<std::string> {
         Link(outside, f.nfe + "/etc");
         return {};
       },
       {"LINK IGNORADO: XML/NFe/etc -> "}},
      {"relative_link_climbing_out",
       [](FaultHarness&, TwoFolders& f, const std::string&) -> std::vector<std::string> {
         MakeDirs(f.nfe + "/sub");
         Link("../../../outside", f.nfe + "/sub/up");
         return {};
       },
       {"LINK IGNORADO: XML/NFe/sub/up -> "}},
      {"device_behind_a_link",  // /dev/zero would never end
       [](FaultHarness&, TwoFolders& f, const std::string&) -> std::vector<std::string> {
         Link("/dev/zero", f.nfe + "/zero.xml");
         return {};
       },
       {"LINK IGNORADO: XML/NFe/zero.xml -> /dev/zero"}},
      {"fifo_inside_behind_a_link",  // inside, but not a regular file: never opened
       [](FaultHarness&, TwoFolders& f, const std::string&) -> std::vector<std::string> {
         MakeDirs(f.nfe + "/sub");
         EXPECT_EQ(::mkfifo((f.nfe + "/sub/pipe").c_str(), 0644), 0);
         Link(f.nfe + "/sub/pipe", f.nfe + "/pipe.xml");
         return {};
       },
       {}},
      {"file_and_folder_inside",
       [](FaultHarness&, TwoFolders& f, const std::string&) -> std::vector<std::string> {
         WriteFile(f.nfe + "/2024/c.xml", SampleXml(3));
         Link(f.nfe + "/2024", f.nfe + "/current");
         WriteFile(f.nfe + "/archive/d.xml", SampleXml(4));
         Link("archive/d.xml", f.nfe + "/d-alias.xml");
         return {SampleXml(3), SampleXml(4)};
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    TwoFolders f(h);
    const std::string outside = h.NewFolder("outside");
    WriteFile(outside + "/secret.xml", secret);
    const std::vector<std::string> more = c.setup(h, f, outside);
    std::set<RouteHash> expected = {f.sent_a, f.sent_b};
    for (const auto& doc : more) expected.emplace(kNfeRoute, Sha1Hex(doc));

    RunOutcome first = h.Step();
    ExpectCleanRun(first, expected);
    EXPECT_EQ(first.uploads.size(), expected.size());  // each once, whatever the paths to it
    for (const auto& sent : first.Sent()) EXPECT_NE(sent.second, Sha1Hex(secret));
    for (const auto& message : c.logged) {
      EXPECT_EQ(first.LogCount(message.substr(0, 15) + h.home().dir() + "/" + message.substr(15)), 1u)
          << message << "\n" << Join(first.log);
    }
    EXPECT_EQ(first.LogCount("LINK IGNORADO"), c.logged.size()) << Join(first.log);

    RunOutcome second = h.Step();
    ExpectCleanRun(second, expected);
    EXPECT_THAT(second.uploads, IsEmpty());
    EXPECT_EQ(second.LogCount("LINK IGNORADO"), 0u) << Join(second.log);
  }
}
#endif

// Twenty levels, each with two links to the next: a million paths, twenty-one
// folders. Each folder is entered once, so the run ends and the document at
// the bottom goes once.
#ifndef _WIN32
TEST(WalkFaults, FanOutOfLinksIsWalkedOncePerFolder) {
  FaultHarness h;
  TwoFolders f(h);
  constexpr int kLevels = 20;
  std::string level = f.nfe + "/l0";
  MakeDirs(level);
  std::vector<std::string> levels = {level};
  for (int i = 1; i <= kLevels; ++i) {
    levels.push_back(f.nfe + "/l" + std::to_string(i));
    MakeDirs(levels.back());
  }
  for (int i = 0; i < kLevels; ++i) {
    Link(levels[i + 1], levels[i] + "/left");
    Link(levels[i + 1], levels[i] + "/right");
  }
  const std::string deep = SampleXml(5);
  WriteFile(levels.back() + "/deep.xml", deep);

  RunOutcome run = h.Step();
  ExpectCleanRun(run, {f.sent_a, f.sent_b, {kNfeRoute, Sha1Hex(deep)}});
  EXPECT_EQ(run.uploads.size(), 3u);
  EXPECT_EQ(h.LastStats().files_checked, 3u);  // a.xml, b.xml, deep.xml: each read once
}
#endif

// The same two cases on a disk held in memory, with a real register and
// portal: links, a device and a FIFO are staged alike on Linux and Windows
// (where the system makes none for a test).
struct MemoryLinkCase {
  const char* name;
  // Puts links (and what they point to) in place; returns the documents the
  // run must deliver besides a.xml and b.xml.
  std::vector<std::string> (*setup)(MemoryFileSystem&, const std::string& nfe);
  std::vector<std::string> logged;  // each exactly once in the first run, never in the second
};
const MemoryLinkCase kMemoryLinkCases[] = {
    {"file_outside",
     [](MemoryFileSystem& fs, const std::string& nfe) -> std::vector<std::string> {
       fs.AddLink(nfe + "/leak.xml", "/w/outside/secret.xml");
       return {};
     },
     {"LINK IGNORADO: /w/XML/NFe/leak.xml -> /w/outside/secret.xml (fora da pasta /w/XML/NFe)"}},
    {"folder_outside",
     [](MemoryFileSystem& fs, const std::string& nfe) -> std::vector<std::string> {
       fs.AddLink(nfe + "/etc", "/w/outside");
       return {};
     },
     {"LINK IGNORADO: /w/XML/NFe/etc -> /w/outside "}},
    {"relative_link_climbing_out",
     [](MemoryFileSystem& fs, const std::string& nfe) -> std::vector<std::string> {
       fs.AddLink(nfe + "/sub/up", "../../../outside");
       return {};
     },
     {"LINK IGNORADO: /w/XML/NFe/sub/up -> /w/outside "}},
    {"device_behind_a_link",
     [](MemoryFileSystem& fs, const std::string& nfe) -> std::vector<std::string> {
       fs.AddOther("/dev/zero");
       fs.AddLink(nfe + "/zero.xml", "/dev/zero");
       return {};
     },
     {"LINK IGNORADO: /w/XML/NFe/zero.xml -> /dev/zero"}},
    {"fifo_inside_behind_a_link",  // inside, but not a regular file: never opened
     [](MemoryFileSystem& fs, const std::string& nfe) -> std::vector<std::string> {
       fs.AddOther(nfe + "/sub/pipe");
       fs.AddLink(nfe + "/pipe.xml", nfe + "/sub/pipe");
       return {};
     },
     {}},
    {"file_and_folder_inside",
     [](MemoryFileSystem& fs, const std::string& nfe) -> std::vector<std::string> {
       fs.AddFile(nfe + "/2024/c.xml", SampleXml(3));
       fs.AddLink(nfe + "/current", nfe + "/2024");
       fs.AddFile(nfe + "/archive/d.xml", SampleXml(4));
       fs.AddLink(nfe + "/d-alias.xml", "archive/d.xml");
       return {SampleXml(3), SampleXml(4)};
     },
     {}},
};

TEST(WalkFaultsInMemory, LinksAreFollowedOnlyInsideTheFolder) {
  for (const MemoryLinkCase& c : kMemoryLinkCases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    MemoryFolders f(h);
    const std::vector<std::string> more = c.setup(*f.fs, f.nfe);
    std::set<RouteHash> expected = {f.sent_a, f.sent_b};
    for (const auto& doc : more) expected.emplace(kNfeRoute, Sha1Hex(doc));

    RunOutcome first = h.Step();
    ExpectCleanRun(first, expected);
    EXPECT_EQ(first.uploads.size(), expected.size());  // each once, whatever the paths to it
    for (const auto& sent : first.Sent()) EXPECT_NE(sent.second, Sha1Hex(SampleXml(90)));
    for (const auto& message : c.logged) EXPECT_EQ(first.LogCount(message), 1u) << message << "\n" << Join(first.log);
    EXPECT_EQ(first.LogCount("LINK IGNORADO"), c.logged.size()) << Join(first.log);
    for (const std::string& read : f.fs->reads()) EXPECT_EQ(read.find("/w/outside"), std::string::npos) << read;

    RunOutcome second = h.Step();
    ExpectCleanRun(second, expected);
    EXPECT_THAT(second.uploads, IsEmpty());
    EXPECT_EQ(second.LogCount("LINK IGNORADO"), 0u) << Join(second.log);
  }
}

TEST(WalkFaultsInMemory, FanOutOfLinksIsWalkedOncePerFolder) {
  FaultHarness h;
  MemoryFolders f(h);
  constexpr int kLevels = 20;
  for (int i = 0; i < kLevels; ++i) {
    const std::string level = f.nfe + "/l" + std::to_string(i);
    const std::string next = f.nfe + "/l" + std::to_string(i + 1);
    f.fs->AddFolder(next);
    f.fs->AddLink(level + "/left", next);
    f.fs->AddLink(level + "/right", next);
  }
  const std::string deep = SampleXml(5);
  f.fs->AddFile(f.nfe + "/l" + std::to_string(kLevels) + "/deep.xml", deep);

  RunOutcome run = h.Step();
  ExpectCleanRun(run, {f.sent_a, f.sent_b, {kNfeRoute, Sha1Hex(deep)}});
  EXPECT_EQ(run.uploads.size(), 3u);
  EXPECT_EQ(h.LastStats().files_checked, 3u);  // a.xml, b.xml, deep.xml: each read once
  EXPECT_EQ(f.fs->reads().size(), 3u);
}

// System folders as watched folders: the run walks them and ends, and the
// folders after them are delivered.
TEST(WalkFaults, SystemFoldersAsWatchedFoldersFinish) {
#ifdef _WIN32
  GTEST_SKIP() << "not run, /proc and /sys are Linux's";
#else
  FaultHarness h;
  TwoFolders f(h);
  h.SetFolder("nfenfce_upload_xml_2", "/proc");
  h.SetFolder("mdfe_upload_xml", "/sys");

  RunOutcome run = h.Step();
  EXPECT_EQ(run.Recorded(), (std::set<RouteHash>{f.sent_a, f.sent_b}));
  EXPECT_TRUE(run.ScreenHas("Processando Pasta: /proc")) << Join(run.screen);
  EXPECT_TRUE(run.ScreenHas("Processando Pasta: /sys")) << Join(run.screen);
  EXPECT_TRUE(run.ScreenHas("Processando Pasta: " + f.cte)) << Join(run.screen);
  // Links there lead out of the folder (/proc/<pid>/root is "/"): not walked.
  EXPECT_GT(run.LogCount("LINK IGNORADO: /proc/"), 0u);
#endif
}

// Settings and paths the system cannot take whole: each is said once per
// program start, counts as a folder with an error at every run (so the run is
// not clean and --once ends with 1), and the other documents go.
TEST(WalkFaults, UnusablePathsAreLoggedOncePerStart) {
  struct Case {
    const char* name;
    std::function<void(FaultHarness&, TwoFolders&)> setup;
    std::function<void(FaultHarness&, TwoFolders&)> cleanup;
    const char* logged;
    const char* shown;  // the screen line of the first run
  };
#ifndef _WIN32
  // A chain of folders whose full path is longer than the system takes,
  // made one level at a time relative to the previous one.
  const std::string level_name(200, 'p');
  constexpr int kDepth = 22;  // about 4,400 bytes below the folder
  auto make_deep = [&](FaultHarness&, TwoFolders& f) {
    int dir = ::open(f.nfe.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(::mkdirat(dir, level_name.c_str(), 0755), 0);
      int next = ::openat(dir, level_name.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(dir);
      ASSERT_GE(next, 0);
      dir = next;
    }
    int fd = ::openat(dir, "deep.xml", O_WRONLY | O_CREAT, 0644);
    const std::string doc = SampleXml(6);
    EXPECT_EQ(::write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
    ::close(fd);
    ::close(dir);
  };
  auto remove_deep = [&](FaultHarness&, TwoFolders& f) {
    std::vector<int> dirs = {::open(f.nfe.c_str(), O_RDONLY | O_DIRECTORY)};
    for (int i = 0; i < kDepth; ++i) dirs.push_back(::openat(dirs.back(), level_name.c_str(), O_RDONLY | O_DIRECTORY));
    ::unlinkat(dirs.back(), "deep.xml", 0);
    for (int i = kDepth; i > 0; --i) {
      ::close(dirs[i]);
      ::unlinkat(dirs[i - 1], level_name.c_str(), AT_REMOVEDIR);
    }
    ::close(dirs[0]);
  };
#endif
  const Case cases[] = {
#ifndef _WIN32
      // (Windows takes paths of 32,767 characters, longer than Wine's host can
      // hold; the Windows suite delivers one over the old 260.)
      {"path_longer_than_the_system_takes", make_deep, remove_deep, "CAMINHO MAIS LONGO QUE O LIMITE DO SISTEMA",
       "(caminho mais longo que o limite do sistema)"},
#endif
      {"folder_setting_with_a_nul_byte",
       [](FaultHarness& h, TwoFolders& f) {
         // Read up to the NUL byte, this would be the CT-e folder.
         h.SetFolder("mdfe_upload_xml", f.cte + std::string("\0/../elsewhere", 14));
       },
       [](FaultHarness&, TwoFolders&) {}, "O CAMINHO CONTÉM UM BYTE NULO (\\0); PASTA NÃO PROCESSADA.",
       "Caminho Inválido ou não Configurado: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    TwoFolders f(h);
    c.setup(h, f);
    for (int run = 0; run < 2; ++run) {
      RunOutcome out = h.Step();
      ExpectCleanRun(out, {f.sent_a, f.sent_b});
      EXPECT_EQ(out.LogCount(c.logged), run == 0 ? 1u : 0u) << Join(out.log);
      if (run == 0) {
        EXPECT_EQ(out.uploads.size(), 2u);
        EXPECT_TRUE(out.ScreenHas(c.shown)) << Join(out.screen);
      }
      EXPECT_EQ(out.summary.failed_folders, 1u) << Join(out.screen);
      EXPECT_FALSE(out.summary.Clean());
      EXPECT_TRUE(out.ScreenHas("Pastas com erro: 1")) << Join(out.screen);
    }
    c.cleanup(h, f);
  }
}

}  // namespace
}  // namespace sz::test
