// Several uploads in flight within one run: never more than the setting,
// every document once, and the folders one after the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <filesystem>
#include <string>
#include <thread>

#include "config/settings_file.h"
#include "support/sync_harness.h"
#include "support/temp_dir.h"
#include "sync/run_config.h"
#include "sync/runner.h"

namespace sz::test {
namespace {

constexpr char kNfeRoute[] = "api/docs/nfenfce/upload";
constexpr char kCteRoute[] = "api/docs/cte/upload";

TEST(UploadsInFlight, SettingRead) {
  struct Case {
    const char* value;
    size_t uploads;
  };
  const Case cases[] = {{"", 4},  {"1", 1},  {"2", 2},   {"8", 8},  {"16", 16}, {"17", 4},
                        {"0", 4}, {"-1", 4}, {"abc", 4}, {" 3", 4}, {"3x", 4},  {"99999999999999999999", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("Uploads=") + c.value);
    ProgramHome home;
    SettingsFile(home.IniPath()).WriteString("WEBSERVICE", "Uploads", c.value);
    EXPECT_EQ(ReadRunConfig(SettingsFile(home.IniPath()), "http://127.0.0.1/", {}).uploads, c.uploads);
  }
}

TEST(UploadsInFlight, DocumentLimitRead) {
  struct Case {
    const char* value;
    uint64_t mib;
  };
  const Case cases[] = {{"", 16}, {"1", 1}, {"16", 16}, {"64", 64}, {"0", 16}, {"abc", 16}, {"-2", 16}, {"9999999", 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("MaxDocumentMiB=") + c.value);
    ProgramHome home;
    SettingsFile(home.IniPath()).WriteString("config", "MaxDocumentMiB", c.value);
    EXPECT_EQ(ReadRunConfig(SettingsFile(home.IniPath()), "http://127.0.0.1/", {}).max_document_bytes, c.mib << 20);
  }
}

// SampleXml(n) grown to about `bytes` with a comment before its last
// closing tag.
std::string SizedXml(int n, size_t bytes) {
  std::string doc = SampleXml(n);
  const size_t at = doc.rfind("</");
  doc.insert(at, "<!--" + std::string(bytes, 'x') + "-->");
  return doc;
}

// The bodies held by the uploads in flight stay under the cap whatever the
// number of slots: with room for two documents, never more than two are in
// flight; a document larger than the cap goes alone; every document is
// delivered and recorded once.
TEST(UploadsInFlight, BodiesInFlightStayUnderTheCap) {
  SyncHarness h;
  SettingsFile(h.home().IniPath()).WriteString("WEBSERVICE", "Uploads", "8");
  constexpr size_t kSize = 100'000;
  h.tuning().body_bytes_in_flight = 2 * kSize + kSize / 2;
  const std::string nfe = h.NewFolder("XML/NFe");
  h.SetFolder("nfenfce_upload_xml_1", nfe);
  std::set<std::pair<std::string, std::string>> expected;
  for (int i = 1; i <= 8; ++i) {
    const std::string doc = SizedXml(i, kSize);
    WriteFile(nfe + "/d" + std::to_string(i) + ".xml", doc);
    expected.emplace(kNfeRoute, Sha1Hex(doc));
  }
  const std::string big = SizedXml(9, 3 * kSize);
  WriteFile(nfe + "/big.xml", big);
  expected.emplace(kNfeRoute, Sha1Hex(big));

  // Requests being answered at once, as the handler sees them, and how many
  // were when the large document arrived.
  std::atomic<int> answering{0};
  std::atomic<int> beside_big{-1};
  h.portal().SetHandler([&](const ReceivedRequest& r) {
    const int now = ++answering;
    if (r.body.find("filename=\"NFe/big.xml\"") != std::string::npos) beside_big = now - 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    --answering;
    return PortalReply{};
  });
  bool had_errors = true;
  h.Run(&had_errors);
  EXPECT_FALSE(had_errors);
  EXPECT_LE(h.portal().MostAtOnce(), 2);
  EXPECT_EQ(beside_big.load(), 0);
  std::multiset<std::pair<std::string, std::string>> sent;
  for (const auto& u : h.portal().Uploads()) sent.emplace(u.route, Sha1Hex(u.content));
  EXPECT_EQ(sent, (std::multiset<std::pair<std::string, std::string>>(expected.begin(), expected.end())));
  std::set<std::pair<std::string, std::string>> rows;
  for (const auto& r : h.Rows()) rows.emplace(r.path, r.hash);
  EXPECT_EQ(rows, expected);
}

// An accepted document is in the register while the rest of the folder is
// still being walked, and no upload follows it. The folder holds two empty
// folders: the first one the walk enters gets the document; the second
// grows one level deeper each time the walk reaches its newest level, for
// as long as the register (read on another connection) lacks the
// document's row, up to kLevels. A run that recorded only at the folder's
// end would walk all the levels first.
TEST(UploadsInFlight, AcceptedDocumentRecordedWhileTheWalkGoesOn) {
  constexpr int kLevels = 400;
  SyncHarness h;
  const std::string nfe = h.NewFolder("XML/NFe");
  h.SetFolder("nfenfce_upload_xml_1", nfe);
  namespace fs = std::filesystem;
  fs::create_directory(nfe + "/p");
  fs::create_directory(nfe + "/q");
  const std::string hash = Sha1Hex(SampleXml(1));
  std::string newest;      // the deepest level made so far
  int level = 0;           // levels made so far
  int recorded_at = 0;     // the level at which the row was first seen
  h.tuning().on_walk_entry = [&](const std::string& path) {
    if (path == nfe + "/p" || path == nfe + "/q") {
      if (!fs::exists(nfe + "/p/a.xml") && !fs::exists(nfe + "/q/a.xml")) {
        WriteFile(path + "/a.xml", SampleXml(1));
      } else {
        newest = path + "/d";
        fs::create_directory(newest);
        level = 1;
      }
      return;
    }
    if (path != newest) return;
    for (const RegisterRow& row : h.Rows()) {
      if (row.hash == hash) recorded_at = level;
    }
    if (recorded_at != 0 || level >= kLevels) return;
    newest += "/d";
    fs::create_directory(newest);
    ++level;
    // A slow listing: the walk takes at least this long per level.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  bool had_errors = true;
  h.Run(&had_errors);
  EXPECT_FALSE(had_errors);
  EXPECT_GT(recorded_at, 0) << "the row appeared only after " << level << " levels, at the folder's end";
  EXPECT_EQ(level, recorded_at) << "the walk went on growing after the row appeared";
  ASSERT_EQ(h.Rows().size(), 1u);
  EXPECT_EQ(h.Rows()[0].hash, hash);
  EXPECT_EQ(h.portal().Uploads().size(), 1u);
}

// A portal slow to answer, so that uploads pile up: it never answers more
// than the setting's number at once, gets each document once, and the first
// folder's uploads are all answered and recorded before the second folder
// is walked.
TEST(UploadsInFlight, NeverMoreThanTheSettingAndFoldersInOrder) {
  struct Case {
    const char* setting;
    int most;
  };
  const Case cases[] = {{"1", 1}, {"2", 2}, {"4", 4}, {"", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("Uploads=") + c.setting);
    SyncHarness h;
    SettingsFile(h.home().IniPath()).WriteString("WEBSERVICE", "Uploads", c.setting);
    const std::string nfe = h.NewFolder("XML/NFe"), cte = h.NewFolder("XML/CTe");
    h.SetFolder("nfenfce_upload_xml_1", nfe);
    h.SetFolder("cte_upload_xml", cte);
    std::set<std::pair<std::string, std::string>> expected;
    for (int i = 1; i <= 10; ++i) {
      WriteFile(nfe + "/n" + std::to_string(i) + ".xml", SampleXml(i));
      expected.emplace(kNfeRoute, Sha1Hex(SampleXml(i)));
    }
    for (int i = 11; i <= 16; ++i) {
      WriteFile(cte + "/c" + std::to_string(i) + ".xml", SampleXml(i));
      expected.emplace(kCteRoute, Sha1Hex(SampleXml(i)));
    }
    PortalReply slow;
    slow.delay_ms = 60;
    h.portal().AlwaysReply(slow);

    bool had_errors = true;
    const auto screen = h.Run(&had_errors);
    EXPECT_FALSE(had_errors);

    EXPECT_LE(h.portal().MostAtOnce(), c.most);
    // Sixty milliseconds per answer leave ample time to start the next one.
    if (c.most > 1) EXPECT_GE(h.portal().MostAtOnce(), 2);
    else EXPECT_EQ(h.portal().MostAtOnce(), 1);

    const auto uploads = h.portal().Uploads();
    std::multiset<std::pair<std::string, std::string>> sent;
    for (const auto& u : uploads) sent.emplace(u.route, Sha1Hex(u.content));
    EXPECT_EQ(sent, (std::multiset<std::pair<std::string, std::string>>(expected.begin(), expected.end())));
    std::set<std::pair<std::string, std::string>> rows;
    for (const auto& r : h.Rows()) rows.emplace(r.path, r.hash);
    EXPECT_EQ(rows, expected);

    // Every NF-e document reached the portal before the first CT-e one.
    auto first_cte = std::find_if(uploads.begin(), uploads.end(), [](const Upload& u) { return u.route == kCteRoute; });
    EXPECT_TRUE(std::all_of(first_cte, uploads.end(), [](const Upload& u) { return u.route == kCteRoute; }));
    // Each NF-e document was recorded and logged before the CT-e folder was
    // begun, and the NF-e folder's line came before that.
    const auto log = h.home().LogLines();
    auto cte_begun = std::find_if(log.begin(), log.end(), [&](const std::string& l) {
      return LogMessage(l) == "PROCESSANDO :" + cte;
    });
    ASSERT_NE(cte_begun, log.end());
    EXPECT_EQ(std::count_if(log.begin(), cte_begun,
                            [&](const std::string& l) {
                              const std::string m = LogMessage(l);
                              return m.rfind("ARQUIVO: " + nfe + "/", 0) == 0 && m.ends_with(" ENVIADO.");
                            }),
              10);
    auto nfe_line = std::find_if(screen.begin(), screen.end(), [&](const std::string& l) {
      return l.ends_with(" - Processando Pasta: " + nfe);
    });
    auto cte_line = std::find_if(screen.begin(), screen.end(), [&](const std::string& l) {
      return l.ends_with(" - Processando Pasta: " + cte);
    });
    EXPECT_LT(nfe_line, cte_line);
    EXPECT_NE(cte_line, screen.end());
  }
}

// The same content twice in a folder (a copy under another name) while
// uploads overlap: sent once and recorded once, as one at a time would.
TEST(UploadsInFlight, SameContentTwiceIsSentOnce) {
  SyncHarness h;
  const std::string nfe = h.NewFolder("XML/NFe");
  h.SetFolder("nfenfce_upload_xml_1", nfe);
  for (const char* name : {"a.xml", "b.xml", "copy-of-a.xml", "z.xml"}) {
    WriteFile(nfe + "/" + name, SampleXml(name[0] == 'c' ? 'a' : name[0]));
  }
  PortalReply slow;
  slow.delay_ms = 60;
  h.portal().AlwaysReply(slow);
  bool had_errors = true;
  h.Run(&had_errors);
  EXPECT_FALSE(had_errors);
  std::multiset<std::string> sent;
  for (const auto& u : h.portal().Uploads()) sent.insert(Sha1Hex(u.content));
  EXPECT_EQ(sent, (std::multiset<std::string>{Sha1Hex(SampleXml('a')), Sha1Hex(SampleXml('b')), Sha1Hex(SampleXml('z'))}));
  EXPECT_EQ(h.Rows().size(), 3u);
}

// Copies of the same contents among many documents answered at once: an
// answer can wait to be recorded while the next upload starts, and a copy
// met meanwhile must still count as delivered, not be sent again.
TEST(UploadsInFlight, CopiesMetWhileAnswersWaitAreSentOnce) {
  SyncHarness h;
  SettingsFile(h.home().IniPath()).WriteString("WEBSERVICE", "Uploads", "2");
  const std::string nfe = h.NewFolder("XML/NFe");
  h.SetFolder("nfenfce_upload_xml_1", nfe);
  std::multiset<std::string> expected;
  for (int i = 1; i <= 20; ++i) {
    expected.insert(Sha1Hex(SampleXml(i)));
    for (int copy = 0; copy < 3; ++copy) {
      WriteFile(nfe + "/d" + std::to_string(i) + "-" + std::to_string(copy) + ".xml", SampleXml(i));
    }
  }
  bool had_errors = true;
  h.Run(&had_errors);
  EXPECT_FALSE(had_errors);
  std::multiset<std::string> sent;
  for (const auto& u : h.portal().Uploads()) sent.insert(Sha1Hex(u.content));
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(h.Rows().size(), 20u);
}

// A stop while four uploads are under way: the transfers in flight are
// aborted, none is started after it, nothing is recorded that the portal did
// not accept, and the next run delivers the rest, each document once.
TEST(UploadsInFlight, StopAbortsEveryTransferInFlight) {
  SyncHarness h;
  SettingsFile(h.home().IniPath()).WriteString("WEBSERVICE", "Uploads", "4");
  const std::string nfe = h.NewFolder("XML/NFe");
  h.SetFolder("nfenfce_upload_xml_1", nfe);
  for (int i = 1; i <= 12; ++i) WriteFile(nfe + "/d" + std::to_string(i) + ".xml", SampleXml(i));
  SyncRunner runner;
  std::mutex mutex;
  std::set<std::string> accepted;  // fingerprints answered with an acceptance
  std::atomic<int> seen{0};
  // The first answer goes out at once; from the second request on the portal
  // asks the run to stop and holds its answers for 20 s (a transfer that is
  // not aborted would keep the run waiting, and be recorded).
  h.portal().SetHandler([&](const ReceivedRequest& r) {
    PortalReply reply;
    if (++seen == 1) {
      for (const FormPart& part : ParseMultipart(r.body, r.Header("Content-Type"))) {
        std::lock_guard lock(mutex);
        if (part.name == "file") accepted.insert(Sha1Hex(part.content));
      }
      return reply;
    }
    runner.RequestStop();
    reply.delay_ms = 20000;
    return reply;
  });
  struct Observer : ISyncObserver {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::vector<std::string> lines;
    void SyncStarted() override {}
    void AppendLine(const std::string& line) override {
      std::lock_guard lock(m);
      lines.push_back(line);
    }
    void SyncFinished(const RunSummary&) override {
      std::lock_guard lock(m);
      finished = true;
      cv.notify_all();
    }
  } observer;
  runner.Start(h.NextRunConfig(), observer);
  {
    std::unique_lock lock(observer.m);
    observer.cv.wait(lock, [&] { return observer.finished; });
  }
  runner.Stop();

  const auto uploads = h.portal().Uploads();
  EXPECT_GE(uploads.size(), 2u);
  EXPECT_LE(uploads.size(), 5u) << "at most four in flight when the stop came, and the first answered";
  for (const auto& row : h.Rows()) EXPECT_EQ(accepted.count(row.hash), 1u) << "recorded without acceptance";
  EXPECT_EQ(h.LogLinesWith("ENVIADO").size(), h.Rows().size());
  for (const auto& line : observer.lines) EXPECT_EQ(line.find("Processando Pasta"), std::string::npos) << line;
  EXPECT_EQ(h.LogLinesWith("INTERROMPIDO: ").size(), 1u);

  const size_t recorded = h.Rows().size();
  h.portal().SetHandler(nullptr);
  h.portal().ClearRequests();
  h.Run();
  EXPECT_EQ(h.Rows().size(), 12u);
  EXPECT_EQ(h.portal().Uploads().size(), 12u - recorded);
}

}  // namespace
}  // namespace sz::test
