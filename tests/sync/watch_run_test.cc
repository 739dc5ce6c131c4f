// Whole runs of the long-lived program with its folders watched: real
// folders, the real register and the test portal, a ChangeWatcher deciding
// what each run looks at, and runs started as a change (or the timer) would
// start them. A wait for the watcher has a long limit that only keeps a
// broken watch from hanging the suite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "support/kernel_setting.h"
#include "support/sync_harness.h"
#include "sync/change_watch.h"

namespace sz::test {
namespace {

class WatchedProgram {
 public:
  explicit WatchedProgram(SyncHarness& h) : h_(h) {
    h_.SetBeforeRun([this](RunConfig& config) {
      {
        // Machine-wide: low only while the folders are being watched.
        std::optional<ScopedKernelSetting> limit;
        if (low_watch_limit_) limit.emplace("/proc/sys/fs/inotify/max_user_watches", "1");
        watcher_.PrepareRun(config);
      }
      last_ = config;
    });
  }
  ~WatchedProgram() { h_.SetBeforeRun(nullptr); }

  // A run as a change or the timer starts it.
  void Run() {
    h_.Run();
    watcher_.RunEnded(h_.LastSummary());
  }
  // True once the watcher announced changes since the last call.
  bool WaitForChanges(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    const bool came = changed_.wait_for(lock, limit, [this] { return announced_ > taken_; });
    taken_ = announced_;
    return came;
  }
  // The last run looked at changed paths only in the configured folder `path`.
  bool LookedAtChangesOnly(const std::string& path) const {
    for (const RunFolder& f : last_.folders) {
      if (f.path == path) return f.changed.has_value();
    }
    return false;
  }
  // While set, the watcher's thread stops in its announcement until the
  // gate opens (so the system's queue fills up behind it).
  void CloseGate() {
    std::lock_guard lock(mutex_);
    gate_closed_ = true;
  }
  void OpenGate() {
    {
      std::lock_guard lock(mutex_);
      gate_closed_ = false;
    }
    gate_.notify_all();
  }
  // The system's watches run out while the folders are being watched.
  void RunOutOfWatches(bool on) { low_watch_limit_ = on; }

 private:
  void Announce() {
    std::unique_lock lock(mutex_);
    ++announced_;
    changed_.notify_all();
    gate_.wait(lock, [this] { return !gate_closed_; });
  }

  SyncHarness& h_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable gate_;
  int announced_ = 0;
  int taken_ = 0;
  bool gate_closed_ = false;
  RunConfig last_;
  bool low_watch_limit_ = false;
  ChangeWatcher watcher_{{std::chrono::milliseconds(100)}, [this] { Announce(); }};
};

// Wine takes change requests and completes none: the program walks every
// folder there, and runs follow no change.
#define SKIP_WITHOUT_EVENTS()                                     \
  if (!platform::UntrustedWatchReason(".").empty())               \
  GTEST_SKIP() << "this system reports no folder changes: " << platform::UntrustedWatchReason(".")

// Each document the portal received, by route and content; all must differ.
std::multiset<std::string> Received(SyncHarness& h) {
  std::multiset<std::string> got;
  for (const Upload& u : h.portal().Uploads()) got.insert(u.route + " " + Sha1Hex(u.content));
  return got;
}

void ExpectNoneTwice(SyncHarness& h) {
  const std::multiset<std::string> got = Received(h);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "a document was sent twice";
}

// Runs as changes come until the portal holds `count` documents (or the
// changes stop).
void RunUntilReceived(WatchedProgram& p, SyncHarness& h, size_t count) {
  for (int i = 0; i < 50 && h.portal().Uploads().size() < count; ++i) {
    if (!p.WaitForChanges()) break;
    p.Run();
  }
}

// A folder made with documents inside in one go: what was written before
// its watch was set still goes, and the runs look at the new paths only.
TEST(WatchedRuns, NewSubfolderWithDocumentsMadeInOneGo) {
  SKIP_WITHOUT_EVENTS();
  SyncHarness h;
  const std::string root = h.NewFolder("XML");
  h.SetFolder("nfenfce_upload_xml_1", root);
  for (int i = 0; i < 30; ++i) WriteFile(root + "/antigo" + std::to_string(i) + ".xml", SampleXml(i));
  WatchedProgram p(h);
  p.Run();
  ASSERT_EQ(h.LastSummary().sent, 30u);
  EXPECT_FALSE(p.LookedAtChangesOnly(root)) << "the first run walks the whole folder";

  for (int i = 0; i < 20; ++i) WriteFile(root + "/lote/2026/12/n" + std::to_string(i) + ".xml", SampleXml(100 + i));
  RunUntilReceived(p, h, 50);
  EXPECT_EQ(h.portal().Uploads().size(), 50u);
  EXPECT_TRUE(p.LookedAtChangesOnly(root));
  EXPECT_EQ(h.LastStats().cache_hits, 0u) << "the documents delivered before were looked at again";
  ExpectNoneTwice(h);
}

// The watched folder renamed away: the run says it is missing; made again,
// it is walked whole at the next timed run and watched from then.
TEST(WatchedRuns, RootRenamedAwayAndMadeAgain) {
  SKIP_WITHOUT_EVENTS();
  SyncHarness h;
  const std::string root = h.NewFolder("XML");
  h.SetFolder("cte_upload_xml", root);
  WriteFile(root + "/a.xml", SampleXml(1));
  WatchedProgram p(h);
  p.Run();
  ASSERT_EQ(h.LastSummary().sent, 1u);

  std::filesystem::rename(U8Path(root), U8Path(root + ".velha"));
  ASSERT_TRUE(p.WaitForChanges());
  p.Run();
  EXPECT_EQ(h.LastSummary().failed_folders, 1u);

  WriteFile(root + "/b.xml", SampleXml(2));
  p.Run();  // the timer's
  EXPECT_EQ(h.LastSummary().sent, 1u);
  EXPECT_FALSE(p.LookedAtChangesOnly(root));

  WriteFile(root + "/c.xml", SampleXml(3));
  RunUntilReceived(p, h, 3);
  EXPECT_EQ(h.portal().Uploads().size(), 3u);
  EXPECT_TRUE(p.LookedAtChangesOnly(root));
  ExpectNoneTwice(h);
}

// A folder inside another configured folder: one tree's events cannot serve
// both, so both are walked at every run, the log says so once for each, and
// a document goes at the next timed run with no event needed.
TEST(WatchedRuns, NestedFoldersAreWalkedEveryRun) {
  SKIP_WITHOUT_EVENTS();
  SyncHarness h;
  const std::string outer = h.NewFolder("XML");
  const std::string inner = outer + "/eventos";
  MakeDirs(inner);
  h.SetFolder("nfenfce_upload_xml_1", outer);
  h.SetFolder("events_upload_nfenfce_xml_1", inner);
  const std::string other = h.NewFolder("CTe");
  h.SetFolder("cte_upload_xml", other);
  WatchedProgram p(h);
  p.Run();
  WriteFile(inner + "/e.xml", SampleXml(1));
  WriteFile(other + "/c.xml", SampleXml(2));
  p.Run();
  EXPECT_FALSE(p.LookedAtChangesOnly(outer));
  EXPECT_FALSE(p.LookedAtChangesOnly(inner));
  EXPECT_TRUE(p.LookedAtChangesOnly(other));
  // The inner folder's document goes on both routes (each folder's own).
  EXPECT_EQ(h.LastSummary().sent, 3u);
  EXPECT_EQ(h.LogLinesWith("PASTA: " + outer + " - PERCORRIDA INTEIRA A CADA RODADA").size(), 1u);
  EXPECT_EQ(h.LogLinesWith("PASTA: " + inner + " - PERCORRIDA INTEIRA A CADA RODADA").size(), 1u);
  ExpectNoneTwice(h);
}

// For a while documents are written, renamed, deleted and folders moved
// about while runs follow the changes; then a full walk finds nothing left
// to send (nothing was missed), and the portal got nothing twice.
TEST(WatchedRuns, RandomChangesMissNothingAndSendNothingTwice) {
  SKIP_WITHOUT_EVENTS();
  SyncHarness h;
  const std::string a = h.NewFolder("A"), b = h.NewFolder("B"), outside = h.NewFolder("fora");
  h.SetFolder("nfenfce_upload_xml_1", a);
  h.SetFolder("nfe_upload_xml_1", b);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  WatchedProgram p(h);
  p.Run();
  std::atomic<bool> done = false;
  std::thread runner([&] {
    while (!done) {
      if (p.WaitForChanges(std::chrono::seconds(1))) p.Run();
    }
  });
  std::vector<std::string> files, folders = {a, b};
  int next = 0;
  auto pick = [&](std::vector<std::string>& v) -> std::string& { return v[rng() % v.size()]; };
  for (int step = 0; step < 400; ++step) {
    const std::string folder = pick(folders);
    const std::string name = "/n" + std::to_string(next) + ".xml";
    std::error_code ec;
    switch (rng() % 6) {
      case 0: case 1:  // a new document
        WriteFile(folder + name, SampleXml(next++));
        files.push_back(folder + name);
        break;
      case 2: {  // made outside, renamed in
        WriteFile(outside + name, SampleXml(next++));
        std::filesystem::rename(U8Path(outside + name), U8Path(folder + name), ec);
        if (!ec) files.push_back(folder + name);
        break;
      }
      case 3:  // a document renamed or deleted
        if (!files.empty()) {
          std::string& f = pick(files);
          if (rng() % 2) std::filesystem::rename(U8Path(f), U8Path(f + ".xml"), ec), f += ".xml";
          else std::filesystem::remove(U8Path(f), ec);
        }
        break;
      case 4: {  // a new folder with documents
        const std::string sub = folder + "/s" + std::to_string(next);
        for (int i = 0; i < 3; ++i) WriteFile(sub + "/d" + std::to_string(i) + ".xml", SampleXml(next++));
        folders.push_back(sub);
        break;
      }
      case 5:  // a folder moved to another place of the trees (never into itself)
        if (folders.size() > 2) {
          const std::string from = folders.back();
          const std::string to = pick(folders) + "/m" + std::to_string(next++);
          if (!to.starts_with(from + "/")) std::filesystem::rename(U8Path(from), U8Path(to), ec);
          if (!ec) folders.back() = to;
        }
        break;
    }
    if (step % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
  }
  done = true;
  runner.join();
  while (p.WaitForChanges(std::chrono::seconds(2))) p.Run();
  p.Run();  // the timer's
  ExpectNoneTwice(h);
  const size_t received = h.portal().Uploads().size();
  h.SetBeforeRun(nullptr);  // a walk of everything, as --once
  h.Run();
  EXPECT_EQ(h.LastSummary().sent, 0u) << "documents the watched runs missed";
  EXPECT_EQ(h.portal().Uploads().size(), received);
}

// A document whose own exchange failed goes at a later timed run with no
// change to its file: the runs over changed paths look at it too.
TEST(WatchedRuns, DocumentWaitingForAnotherTryGoesWithoutAChange) {
  SKIP_WITHOUT_EVENTS();
  SyncHarness h;
  const std::string root = h.NewFolder("XML");
  h.SetFolder("nfenfce_upload_xml_1", root);
  WatchedProgram p(h);
  p.Run();
  h.portal().AlwaysReply(PortalReply{200, "[]", "application/json", {}, false});  // an answer that is not an object
  WriteFile(root + "/a.xml", SampleXml(1));
  ASSERT_TRUE(p.WaitForChanges());
  p.Run();
  ASSERT_EQ(h.LastSummary().failed_documents, 1u);
  h.portal().AlwaysReply(PortalReply{});
  for (int i = 0; i < 6 && h.Rows().empty(); ++i) p.Run();  // the timer's runs
  EXPECT_EQ(h.Rows().size(), 1u);
  EXPECT_TRUE(p.LookedAtChangesOnly(root));
}


#ifndef _WIN32
// The system's queue of events overflows while the watcher is held up: the
// next run walks the whole folder, and every document goes.
TEST(WatchedRuns, LostEventsMakeTheNextRunWalkEverything) {
  SKIP_WITHOUT_EVENTS();
  SyncHarness h;
  const std::string root = h.NewFolder("XML");
  h.SetFolder("nfenfce_upload_xml_1", root);
  ScopedKernelSetting queue("/proc/sys/fs/inotify/max_queued_events", "16");
  if (!queue.ok()) GTEST_SKIP() << "fs.inotify.max_queued_events cannot be set here";
  auto p = std::make_unique<WatchedProgram>(h);  // its queue is made with the low limit
  queue.Restore();
  p->Run();

  p->CloseGate();
  WriteFile(root + "/primeiro.xml", SampleXml(0));
  ASSERT_TRUE(p->WaitForChanges());  // the watcher now waits at the gate
  for (int i = 1; i <= 100; ++i) WriteFile(root + "/d" + std::to_string(i) + ".xml", SampleXml(i));
  p->OpenGate();
  RunUntilReceived(*p, h, 101);
  EXPECT_EQ(h.portal().Uploads().size(), 101u);
  EXPECT_FALSE(p->LookedAtChangesOnly(root)) << "events were lost: the folder is walked whole";
  ExpectNoneTwice(h);
}

// Out of the system's watches when the folder is first watched: it is
// walked at every run, the log says so once, and its documents go.
TEST(WatchedRuns, WatchLimitReachedWalksTheFolderEveryRun) {
  SKIP_WITHOUT_EVENTS();
  SyncHarness h;
  const std::string root = h.NewFolder("XML");
  for (int i = 0; i < 4; ++i) MakeDirs(root + "/m" + std::to_string(i));
  h.SetFolder("mdfe_upload_xml", root);
  {
    ScopedKernelSetting probe("/proc/sys/fs/inotify/max_user_watches", "192530");
    if (!probe.ok()) GTEST_SKIP() << "fs.inotify.max_user_watches cannot be set here";
  }
  WatchedProgram p(h);
  p.RunOutOfWatches(true);
  WriteFile(root + "/m0/a.xml", SampleXml(1));
  p.Run();
  p.RunOutOfWatches(false);
  EXPECT_EQ(h.LastSummary().sent, 1u);
  EXPECT_FALSE(p.LookedAtChangesOnly(root));
  WriteFile(root + "/m3/b.xml", SampleXml(2));
  p.Run();  // the timer's: walks the whole folder again
  EXPECT_EQ(h.LastSummary().sent, 1u);
  EXPECT_FALSE(p.LookedAtChangesOnly(root));
  EXPECT_EQ(h.LogLinesWith("PERCORRIDA INTEIRA A CADA RODADA: limite de observações").size(), 1u);
  ExpectNoneTwice(h);
}
#endif

}  // namespace
}  // namespace sz::test
