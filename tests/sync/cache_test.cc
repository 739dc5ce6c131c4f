// The fingerprint cache and the register read once per run change what a run
// costs, never what it does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/sync_harness.h"
#include "sync/fingerprint_cache.h"

namespace sz::test {
namespace {

// Entries are trusted once their file is older than the granularity; tests
// use a tiny one so they need not wait.
class CacheRun : public ::testing::Test {
 protected:
  void SetUp() override {
    RunTuning tuning;
    tuning.timestamp_granularity_ns = 1'000'000;  // 1 ms
    h_.tuning() = tuning;
    folder_ = h_.NewFolder("nfe");
    h_.SetFolder("nfenfce_upload_xml_1", folder_);
  }

  // Makes sure the file's times lie beyond the (tiny) racy window.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

  SyncHarness h_;
  std::string folder_;
};

TEST_F(CacheRun, UnchangedFilesAreNotReadAgain) {
  for (int i = 0; i < 5; ++i) WriteFile(folder_ + "/" + std::to_string(i) + ".xml", SampleXml(i));
  WriteFile(folder_ + "/broken.xml", "<a>");
  Settle();
  h_.Run();
  EXPECT_EQ(h_.LastStats().files_checked, 6u);
  EXPECT_EQ(h_.portal().Uploads().size(), 5u);

  h_.Run();
  EXPECT_EQ(h_.LastStats().files_checked, 0u);
  EXPECT_EQ(h_.LastStats().cache_hits, 6u);
  EXPECT_EQ(h_.portal().Uploads().size(), 5u);
  // The broken file is counted at every run, from the cache, and logged
  // once per program start.
  EXPECT_EQ(h_.LastSummary().invalid_xml, 1u);
  EXPECT_EQ(h_.LogLinesWith("broken.xml XML INVÁLIDO.").size(), 1u);

  // After a new start the cache still spares the check, but the file is read
  // again to name its error in the log.
  h_.NewProgramStart();
  h_.Run();
  EXPECT_EQ(h_.LastStats().files_checked, 0u);
  EXPECT_EQ(h_.LastSummary().invalid_xml, 1u);
  auto logged = h_.LogLinesWith("broken.xml XML INVÁLIDO.");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(LogMessage(logged[0]), LogMessage(logged[1]));
  EXPECT_THAT(logged[1], ::testing::HasSubstr("XML INVÁLIDO. Linha 1, coluna 4: "));
}

TEST_F(CacheRun, RewriteWithSameSizeAndTimeIsCheckedAgain) {
  std::string path = folder_ + "/a.xml";
  std::string first = SampleXml(1);
  WriteFile(path, first);
  const auto before = std::filesystem::last_write_time(U8Path(path));
  h_.Run();

  // Same size, same modification time, other content: the write changed the
  // status-change time, or the entry was never trusted (racy), so the file
  // is hashed again.
  std::string second = first;
  second[second.find("Padaria")] = 'Q';
  WriteFile(path, second);
  std::filesystem::last_write_time(U8Path(path), before);
  h_.Run();

  auto uploads = h_.portal().Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].content, second);
}

TEST_F(CacheRun, RacyEntryIsNotTrusted) {
  RunTuning tuning;  // the product's 2 s
  h_.tuning() = tuning;
  WriteFile(folder_ + "/a.xml", SampleXml(1));
  h_.Run();
  h_.Run();
  // Written a moment ago: checked again rather than taken from the cache.
  EXPECT_EQ(h_.LastStats().files_checked, 1u);
  EXPECT_EQ(h_.LastStats().cache_hits, 0u);
}

TEST_F(CacheRun, TouchedButUnchangedIsNotSentAgain) {
  WriteFile(folder_ + "/a.xml", SampleXml(1));
  Settle();
  h_.Run();
  std::filesystem::last_write_time(U8Path(folder_ + "/a.xml"),
                                   std::filesystem::file_time_type::clock::now());  // touch
  Settle();
  h_.Run();
  EXPECT_EQ(h_.LastStats().files_checked, 1u);
  EXPECT_EQ(h_.portal().Uploads().size(), 1u);
}

TEST_F(CacheRun, DeletedOrCorruptCacheIsRebuilt) {
  WriteFile(folder_ + "/a.xml", SampleXml(1));
  Settle();
  h_.Run();
  std::string cache = FingerprintCachePath();
  ASSERT_TRUE(Exists(cache));

  ASSERT_EQ(::unlink(cache.c_str()), 0);
  h_.Run();
  EXPECT_EQ(h_.LastStats().files_checked, 1u);
  EXPECT_TRUE(Exists(cache));
  EXPECT_EQ(h_.LogLinesWith("CACHE: ").size(), 2u);  // first run and this one: missing

  WriteFile(cache, "this is not a database, just junk bytes........................................");
  bool had_errors = true;
  h_.Run(&had_errors);
  EXPECT_FALSE(had_errors);
  EXPECT_EQ(h_.LastStats().files_checked, 1u);
  EXPECT_EQ(h_.LogLinesWith("ignorado").size(), 1u);

  h_.Run();  // rebuilt by the run before
  EXPECT_EQ(h_.LastStats().cache_hits, 1u);
  EXPECT_EQ(h_.portal().Uploads().size(), 1u);
}

TEST_F(CacheRun, UnwritableCacheNeverFailsTheRun) {
  MakeDirs(FingerprintCachePath());  // a folder where the cache file belongs
  WriteFile(folder_ + "/a.xml", SampleXml(1));
  bool had_errors = true;
  h_.Run(&had_errors);
  EXPECT_FALSE(had_errors);
  EXPECT_EQ(h_.portal().Uploads().size(), 1u);
  EXPECT_GE(h_.LogLinesWith("CACHE: ").size(), 1u);
}

TEST_F(CacheRun, RegisterChangesByAnotherProgramAreSeen) {
  std::string doc1 = SampleXml(1), doc2 = SampleXml(2);
  WriteFile(folder_ + "/1.xml", doc1);
  std::string cte = h_.NewFolder("cte");
  h_.SetFolder("nfe_upload_xml_1", cte);  // processed after the NF-e folder
  WriteFile(cte + "/2.xml", doc2);
  // While the run uploads the first document, another program records the
  // second one: the run must see that row and not send it.
  std::string insert = "insert into arquivos values ('api/docs/nfe/upload', '" + Sha1Hex(doc2) + "')";
  h_.portal().SetHandler([&](const ReceivedRequest&) {
    h_.RegisterExec(insert);
    return PortalReply{};
  });
  h_.Run();
  EXPECT_EQ(h_.portal().Uploads().size(), 1u);

  // A row deleted by another program: the document goes again at the next run.
  h_.portal().AlwaysReply(PortalReply{});
  h_.RegisterExec("delete from arquivos where hash = '" + Sha1Hex(doc1) + "'");
  Settle();
  h_.Run();
  auto uploads = h_.portal().Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].content, doc1);
  EXPECT_EQ(h_.Rows().size(), 2u);
}

}  // namespace
}  // namespace sz::test
