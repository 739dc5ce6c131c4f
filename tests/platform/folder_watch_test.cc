// Change notifications on real temp folders of the system the tests run on
// (Linux, or Windows under Wine). A wait for an event has a long limit that
// only keeps a broken watch from hanging the suite.
#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/kernel_setting.h"
#include "support/temp_dir.h"

namespace sz::test {
namespace {

using Kind = platform::WatchEvent::Kind;

// Wine takes change requests and completes none (the program walks every
// folder there: see UntrustedWatchReason).
bool NoEventsHere() { return !platform::UntrustedWatchReason(".").empty(); }
#define SKIP_WITHOUT_EVENTS() \
  if (NoEventsHere()) GTEST_SKIP() << "this system reports no folder changes: " << platform::UntrustedWatchReason(".")

class Watched {
 public:
  explicit Watched(const std::string& root) {
    platform::Status s = watch.Add(root, id);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  // Takes events until `done` holds for what came so far, or a long limit.
  bool WaitUntil(const std::function<bool(const std::vector<platform::WatchEvent>&)>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done(events)) {
      if (std::chrono::steady_clock::now() > limit) {
        for (const auto& e : events) ADD_FAILURE() << "event " << static_cast<int>(e.kind) << " " << e.path;
        return false;
      }
      platform::Status s = watch.Wait(200, events);
      if (!s.ok()) ADD_FAILURE() << s.message();
    }
    return true;
  }
  bool WaitForPath(const std::string& path) {
    return WaitUntil([&](const auto& got) { return Has(got, path); });
  }
  bool WaitForKind(Kind kind) {
    return WaitUntil([&](const auto& got) {
      return std::any_of(got.begin(), got.end(), [&](const auto& e) { return e.kind == kind && e.root == id; });
    });
  }
  static bool Has(const std::vector<platform::WatchEvent>& got, const std::string& path) {
    return std::any_of(got.begin(), got.end(), [&](const auto& e) { return e.kind == Kind::kChanged && e.path == path; });
  }

  platform::FolderWatch watch;
  size_t id = 0;
  std::vector<platform::WatchEvent> events;
};

// Written, renamed into the tree, deep below the root: each reported by the
// path the walk would give it.
TEST(FolderWatch, ReportsWrittenAndRenamedFilesAnywhereInTheTree) {
  SKIP_WITHOUT_EVENTS();
  TempDir dir;
  MakeDirs(dir / "root/a/b");
  Watched w(dir / "root");
  WriteFile(dir / "root/a/b/nota.xml", SampleXml(1));
  EXPECT_TRUE(w.WaitForPath(dir / "root/a/b/nota.xml"));
  WriteFile(dir / "fora.tmp", SampleXml(2));
  std::filesystem::rename(U8Path(dir / "fora.tmp"), U8Path(dir / "root/a/nova.xml"));
  EXPECT_TRUE(w.WaitForPath(dir / "root/a/nova.xml"));
}

// A folder made with documents inside in one go: the files written before
// its watch was set are covered by the folder being reported (the reader
// lists it); what is written afterwards is reported by its own path.
TEST(FolderWatch, NewFolderIsReportedAndWatchedFromThen) {
  SKIP_WITHOUT_EVENTS();
  TempDir dir;
  MakeDirs(dir / "root");
  Watched w(dir / "root");
  WriteFile(dir / "root/lote/2026/12/a.xml", SampleXml(1));
  EXPECT_TRUE(w.WaitUntil([&](const auto& got) {
    return Watched::Has(got, dir / "root/lote") || Watched::Has(got, dir / "root/lote/2026") ||
           Watched::Has(got, dir / "root/lote/2026/12") || Watched::Has(got, dir / "root/lote/2026/12/a.xml");
  }));
  WriteFile(dir / "root/lote/2026/12/b.xml", SampleXml(2));
  EXPECT_TRUE(w.WaitForPath(dir / "root/lote/2026/12/b.xml"));
  // A folder moved from outside brings its own tree, watched too.
  WriteFile(dir / "fora/x/c.xml", SampleXml(3));
  std::filesystem::rename(U8Path(dir / "fora"), U8Path(dir / "root/trazida"));
  EXPECT_TRUE(w.WaitForPath(dir / "root/trazida"));
  WriteFile(dir / "root/trazida/x/d.xml", SampleXml(4));
  EXPECT_TRUE(w.WaitForPath(dir / "root/trazida/x/d.xml"));
}

// A folder renamed inside the tree is reported under its new name, and so
// is what is written in it later.
TEST(FolderWatch, FolderRenamedInsideTheTreeKeepsBeingWatchedUnderItsNewName) {
  SKIP_WITHOUT_EVENTS();
  TempDir dir;
  MakeDirs(dir / "root/velha/sub");
  Watched w(dir / "root");
  std::filesystem::rename(U8Path(dir / "root/velha"), U8Path(dir / "root/nova"));
  EXPECT_TRUE(w.WaitForPath(dir / "root/nova"));
  WriteFile(dir / "root/nova/sub/e.xml", SampleXml(5));
  EXPECT_TRUE(w.WaitForPath(dir / "root/nova/sub/e.xml"));
  EXPECT_FALSE(Watched::Has(w.events, dir / "root/velha/sub/e.xml"));
}

#ifndef _WIN32
// The root itself deleted or renamed away: the watch says it is broken (on
// Windows the caller checks the root's identity instead).
TEST(FolderWatch, RootDeletedOrRenamedBreaksTheWatch) {
  for (bool rename : {false, true}) {
    TempDir dir;
    MakeDirs(dir / "root/sub");
    Watched w(dir / "root");
    if (rename) {
      std::filesystem::rename(U8Path(dir / "root"), U8Path(dir / "outra"));
    } else {
      std::filesystem::remove_all(U8Path(dir / "root"));
    }
    EXPECT_TRUE(w.WaitForKind(Kind::kBroken)) << (rename ? "renamed" : "deleted");
  }
}

// Out of watches (the per-user limit): Add says so with ENOSPC and keeps
// none of the root's watches. The limit is machine-wide: it is low only
// while the root is added.
TEST(FolderWatch, WatchLimitReachedIsReported) {
  TempDir dir;
  for (int i = 0; i < 8; ++i) MakeDirs(dir / ("root/d" + std::to_string(i)));
  platform::FolderWatch watch;
  size_t id = 0;
  platform::Status s;
  {
    ScopedKernelSetting limit("/proc/sys/fs/inotify/max_user_watches", "1");
    if (!limit.ok()) GTEST_SKIP() << "fs.inotify.max_user_watches cannot be set here";
    s = watch.Add(dir / "root", id);
  }
  EXPECT_EQ(s.code, std::errc::no_space_on_device) << s.message();
}
#endif

TEST(FolderWatch, WakeEndsAWait) {
  TempDir dir;
  platform::FolderWatch watch;
  size_t id = 0;
  ASSERT_TRUE(watch.Add(dir.path(), id).ok());
  watch.Wake();
  std::vector<platform::WatchEvent> events;
  // With no limit, only the wake can end this wait.
  EXPECT_TRUE(watch.Wait(-1, events).ok());
  EXPECT_TRUE(events.empty());
}

TEST(FolderWatch, MissingRootCannotBeWatched) {
  TempDir dir;
  platform::FolderWatch watch;
  size_t id = 0;
  EXPECT_TRUE(watch.Add(dir / "nao-existe", id).not_found());
}

// Local folders are trusted; network paths are not.
TEST(UntrustedWatchReason, LocalFoldersAreTrustedNetworkPathsAreNot) {
  TempDir dir;
  if (NoEventsHere()) GTEST_SKIP() << platform::UntrustedWatchReason(dir.path());
  EXPECT_EQ(platform::UntrustedWatchReason(dir.path()), "");
#ifdef _WIN32
  for (const char* unc : {"\\\\servidor\\xml", "//servidor/xml", "\\\\?\\UNC\\servidor\\xml"}) {
    EXPECT_EQ(platform::UntrustedWatchReason(unc), "pasta de rede (caminho UNC)") << unc;
  }
  EXPECT_EQ(platform::UntrustedWatchReason("\\\\?\\C:\\xml"), "");
#endif
}

}  // namespace
}  // namespace sz::test
