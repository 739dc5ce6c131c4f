// The run's own thread: a stop asked for by the program's exit ends the run
// between documents, aborts an upload in flight, and leaves the register and
// the fingerprint cache whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "config/settings_file.h"
#include "support/sync_harness.h"
#include "sync/runner.h"

namespace sz::test {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

// Records the run's lines and how it finished; SyncFinished may come from
// the run's thread while the test reads.
class FinishRecorder : public RecordingObserver {
 public:
  void SyncFinished(const RunSummary& summary) override {
    {
      std::lock_guard lock(mutex_);
      ++finished_;
      had_errors_ = summary.failed_folders > 0 || summary.local_problem;
    }
    changed_.notify_all();
  }
  void WaitFinished() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return finished_ > 0; });
  }
  int finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  bool had_errors() const {
    std::lock_guard lock(mutex_);
    return had_errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int finished_ = 0;
  bool had_errors_ = false;
};

// Sent one at a time, so that "the document after the stop" is well
// defined (a stop with several uploads in flight: uploads_in_flight_test).
struct ThreeDocuments {
  explicit ThreeDocuments(SyncHarness& h) {
    const std::string nfe = h.NewFolder("XML/NFe");
    h.SetFolder("nfenfce_upload_xml_1", nfe);
    SettingsFile(h.home().IniPath()).WriteString("WEBSERVICE", "Uploads", "1");
    for (int n = 1; n <= 3; ++n) WriteFile(nfe + "/doc" + std::to_string(n) + ".xml", SampleXml(n));
  }
};

TEST(SyncRunner, StopAbortsTheUploadInFlightAndTheDocumentWaitsForTheNextRun) {
  SyncHarness h;
  ThreeDocuments docs(h);
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  // The portal holds its first answer until the test lets it go (or for 20 s:
  // an upload that was not aborted is then accepted and recorded, and the
  // checks below fail).
  h.portal().SetHandler([&](const ReceivedRequest&) {
    if (first.exchange(false)) {
      reached.set_value();
      released.wait_for(std::chrono::seconds(20));
    }
    return PortalReply{};
  });

  FinishRecorder observer;
  {
    SyncRunner runner;
    runner.Start(h.NextRunConfig(), observer);
    reached.get_future().wait();
    runner.Stop();
  }
  release.set_value();

  EXPECT_EQ(observer.finished(), 1);
  EXPECT_FALSE(observer.had_errors()) << "a stop is no error of the folder's";
  EXPECT_TRUE(h.Rows().empty());
  EXPECT_EQ(h.portal().Uploads().size(), 1u) << "no document after the stop";
  EXPECT_THAT(observer.Lines(), Each(Not(HasSubstr("Ocorreu um erro"))));
  const auto interrupted = h.LogLinesWith("INTERROMPIDO: ");
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_THAT(interrupted[0], HasSubstr("-INFO-Class: TProcessa.ProcessaPasta-"));
  EXPECT_TRUE(h.LogLinesWith("ENVIADO").empty());

  // The next run delivers all three, the interrupted one included.
  h.portal().SetHandler(nullptr);
  h.Run();
  EXPECT_EQ(h.Rows().size(), 3u);
}

TEST(SyncRunner, StopEndsTheRunBeforeTheNextDocument) {
  SyncHarness h;
  ThreeDocuments docs(h);
  SyncRunner runner;
  std::atomic<int> answered{0};
  // The stop comes while the portal answers the second upload: the first
  // document is recorded, the second is either accepted and recorded or
  // aborted and not recorded, and the third is never sent.
  h.portal().SetHandler([&](const ReceivedRequest&) {
    if (++answered == 2) runner.RequestStop();
    return PortalReply{};
  });

  FinishRecorder observer;
  runner.Start(h.NextRunConfig(), observer);
  observer.WaitFinished();
  runner.Stop();

  const auto uploads = h.portal().Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  const auto rows = h.Rows();
  ASSERT_GE(rows.size(), 1u);
  ASSERT_LE(rows.size(), 2u);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].hash, Sha1Hex(uploads[i].content));
  EXPECT_EQ(h.LogLinesWith("ENVIADO").size(), rows.size());
  // The folder was not finished: no screen line claims it was processed.
  EXPECT_THAT(observer.Lines(), Each(Not(HasSubstr("Processando Pasta"))));

  // A runner starts again after a stop; what was not recorded is sent once.
  h.portal().SetHandler(nullptr);
  FinishRecorder again;
  runner.Start(h.NextRunConfig(), again);
  again.WaitFinished();
  runner.Stop();
  EXPECT_EQ(h.Rows().size(), 3u);
  EXPECT_EQ(h.portal().Uploads().size(), 2u + (3u - rows.size()));
}

}  // namespace
}  // namespace sz::test
