// The rooms of a run one by one, over the in-memory file system: the folder
// walk and the document check, each as a table of cases that are the same on
// Linux and Windows (links, FIFOs, loops and faults are staged, not asked of
// the system).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory_fs.h"
#include "support/param_name.h"
#include "support/sync_harness.h"
#include "support/temp_dir.h"
#include "sync/document_check.h"
#include "sync/file_hash.h"
#include "sync/folder_walk.h"
#include "sync/run_report.h"

namespace sz::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Keeps every line a room logs, prefixed with its level, so that a case can look for one message
// among all of them.
class RecordingLog : public RunLog {
 public:
  void Info(std::string_view, const std::string& message) override { lines.push_back("INFO " + message); }
  void Erro(std::string_view, const std::string& message) override { lines.push_back("ERRO " + message); }
  // Substring search over all recorded lines that stops at the first hit; callers only ask when
  // their case names a line to expect.
  bool Has(const std::string& needle) const {
    for (const std::string& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// What one room said and counted.
struct ReportProbe {
  RecordingObserver observer;
  SyncMemory memory;
  RecordingLog log;
  // Declared last on purpose: members are built in declaration order, so the observer, memory and
  // log that the report refers to already exist when it is built.
  RunReport report{observer, memory, log};
};

// Records each document the walk hands on in the same "path <- open_path" form that
// WalkCase.candidates uses, so the two lists can be compared directly.
struct Collect : DocumentSink {
  void Take(Document doc) override { docs.push_back(doc.path + " <- " + doc.open_path); }
  std::vector<std::string> docs;
};

// ------------------------------------------------------------------ the walk

struct WalkCase {
  const char* name;
  void (*stage)(MemoryFileSystem&);
  // ElementsAreArray compares order as well as content, so this list must follow the walk's
  // listing order.
  std::vector<std::string> candidates;  // "path <- open_path", in listing order
  // An empty text means the case expects the log to stay completely empty.
  const char* logged;                   // a LOG line containing this, or ""
  size_t failed_folders;
};

// link_inside hands on both the link, opened through its target, and the target itself. A FIFO
// named .xml still passes the walk and is only refused later by the check. In too_long_path,
// "/data/" plus 40 characters is 46, past the limit of 30, so that one folder fails and counts
// once, while /data/a.xml (11) is still handed on.
const WalkCase kWalkCases[] = {
    {"link_inside",
     [](MemoryFileSystem& fs) {
       fs.AddFile("/data/real/a.xml", SampleXml(1));
       fs.AddLink("/data/b.xml", "/data/real/a.xml");
     },
     {"/data/b.xml <- /data/real/a.xml", "/data/real/a.xml <- /data/real/a.xml"}, "", 0},
    {"link_outside",
     [](MemoryFileSystem& fs) {
       fs.AddFile("/elsewhere/a.xml", SampleXml(1));
       fs.AddLink("/data/a.xml", "/elsewhere/a.xml");
       fs.AddLink("/data/out", "/elsewhere");
     },
     {}, "LINK IGNORADO: /data/a.xml -> /elsewhere/a.xml (fora da pasta /data)", 0},
    {"loop_of_links",
     [](MemoryFileSystem& fs) {
       // Two loops: a link back to /data, which must not yield a.xml twice, and a link to itself,
       // which is logged as unreadable without failing the folder.
       fs.AddFile("/data/sub/a.xml", SampleXml(1));
       fs.AddLink("/data/sub/back", "/data");
       fs.AddLink("/data/sub/self.xml", "/data/sub/self.xml");
     },
     {"/data/sub/a.xml <- /data/sub/a.xml"}, "ARQUIVO: /data/sub/self.xml - NÃO PODE SER LIDO", 0},
    {"fifo_named_xml",
     [](MemoryFileSystem& fs) { fs.AddOther("/data/pipe.xml"); },
     {"/data/pipe.xml <- /data/pipe.xml"}, "", 0},
    {"too_long_path",
     [](MemoryFileSystem& fs) {
       fs.AddFile("/data/a.xml", SampleXml(1));
       fs.AddFile("/data/" + std::string(40, 'd') + "/b.xml", SampleXml(2));
       fs.SetMaxPath(30);
     },
     {"/data/a.xml <- /data/a.xml"}, "CAMINHO MAIS LONGO QUE O LIMITE DO SISTEMA", 1},
    {"hidden_and_other_names",
     [](MemoryFileSystem& fs) {
       // A hidden file and a hidden folder are skipped silently, as is the .txt; only the
       // upper-case extension is logged.
       fs.AddFile("/data/.hidden.xml", SampleXml(1));
       fs.AddFile("/data/.cache/a.xml", SampleXml(2));
       fs.AddFile("/data/NOTA.XML", SampleXml(3));
       fs.AddFile("/data/notes.txt", "x");
     },
     {}, "ARQUIVO: /data/NOTA.XML - IGNORADO: extensão .XML em maiúsculas", 0},
};

class WalkRoom : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkRoom, HandsEachCandidateOnceAndSaysWhatItLeftAside) {
  const WalkCase& c = GetParam();
  MemoryFileSystem fs;
  fs.AddFolder("/data");
  c.stage(fs);
  ReportProbe probe;
  FolderWalk walk(fs, probe.report, {});
  Collect sink;
  // true means the configured folder itself could be listed, even when some entries were set
  // aside.
  EXPECT_TRUE(walk.Walk("/data", 0, sink));
  EXPECT_THAT(sink.docs, ElementsAreArray(c.candidates));
  if (*c.logged) {
    EXPECT_TRUE(probe.log.Has(c.logged)) << ::testing::PrintToString(probe.log.lines);
  } else {
    EXPECT_THAT(probe.log.lines, IsEmpty());
  }
  EXPECT_EQ(probe.report.summary().failed_folders, c.failed_folders);
  // The walk only lists; reading is left to the check.
  EXPECT_THAT(fs.reads(), IsEmpty());  // the walk reads no document
}

INSTANTIATE_TEST_SUITE_P(Cases, WalkRoom, ::testing::ValuesIn(kWalkCases), [](const auto& info) { return ParamName(info.param.name); });

// A folder that cannot be listed is said and counted; the walk goes on
// around it, and the configured folder itself failing ends the walk.
TEST(WalkRoomFaults, UnreadableFolderIsSaidAndWalkedAround) {
  MemoryFileSystem fs;
  fs.AddFile("/data/a.xml", SampleXml(1));
  fs.AddFile("/data/locked/b.xml", SampleXml(2));
  FaultyFileSystem faulty(fs);
  faulty.Stage("/data/locked", Fault::kUnreadable);
  ReportProbe probe;
  FolderWalk walk(faulty, probe.report, {});
  Collect sink;
  // A failing subfolder is counted but does not make the walk fail.
  EXPECT_TRUE(walk.Walk("/data", 0, sink));
  EXPECT_THAT(sink.docs, ElementsAreArray({"/data/a.xml <- /data/a.xml"}));
  EXPECT_TRUE(probe.log.Has("PASTA: /data/locked - NÃO PODE SER LIDA (sem permissão de leitura)"));
  // Staging the root as well means the second walk cannot list the configured folder at all.
  faulty.Stage("/data", Fault::kUnreadable);
  EXPECT_FALSE(walk.Walk("/data", 0, sink));
  // The report keeps its counts across both walks: /data/locked in the first walk and /data in the
  // second.
  EXPECT_EQ(probe.report.summary().failed_folders, 2u);
}

// ----------------------------------------------------------------- the check

constexpr int64_t kLongAfter = int64_t{1} << 62;  // the clock, well past every file's times

struct CheckCase {
  const char* name;
  void (*stage)(MemoryFileSystem&, FaultyFileSystem&);
  CheckOutcome outcome;
  // Reads are counted by the in-memory file system, which is new for each case, so the total
  // equals the reads made by this check alone.
  size_t reads;  // of the document, by this check
  size_t invalid, too_large, unreadable;
  const char* logged;
};

const std::string kDoc = "/data/a.xml";

// The check is built with a limit of 1000 bytes, so 2000 bytes is too large and is refused without
// any read; the log shows that limit in whole MiB, which is 0.
const CheckCase kCheckCases[] = {
    {"valid", [](MemoryFileSystem& fs, FaultyFileSystem&) { fs.AddFile(kDoc, SampleXml(1)); },
     CheckOutcome::kChecked, 1, 0, 0, 0, ""},
    {"invalid", [](MemoryFileSystem& fs, FaultyFileSystem&) { fs.AddFile(kDoc, "<a>"); },
     CheckOutcome::kInvalid, 1, 1, 0, 0, "ARQUIVO: /data/a.xml XML INVÁLIDO. Linha"},
    {"too_large", [](MemoryFileSystem& fs, FaultyFileSystem&) { fs.AddFile(kDoc, std::string(2000, ' ')); },
     CheckOutcome::kTooLarge, 0, 0, 1, 0, "ARQUIVO: /data/a.xml - 2000 bytes, MAIOR QUE O LIMITE DE 0 MiB"},
    {"in_use",
     [](MemoryFileSystem& fs, FaultyFileSystem& f) {
       fs.AddFile(kDoc, SampleXml(1));
       f.Stage(kDoc, Fault::kInUse);
     },
     CheckOutcome::kInUse, 0, 0, 0, 1, "ARQUIVO: /data/a.xml EM USO POR OUTRO PROGRAMA"},
    {"unreadable",
     [](MemoryFileSystem& fs, FaultyFileSystem& f) {
       fs.AddFile(kDoc, SampleXml(1));
       f.Stage(kDoc, Fault::kUnreadable);
     },
     CheckOutcome::kUnreadable, 0, 0, 0, 1, "ARQUIVO: /data/a.xml - NÃO PODE SER LIDO (sem permissão de leitura)"},
    {"listed_but_unopenable",
     [](MemoryFileSystem& fs, FaultyFileSystem& f) {
       fs.AddFile(kDoc, SampleXml(1));
       f.Stage(kDoc, Fault::kGone);
     },
     CheckOutcome::kUnreadable, 0, 0, 0, 1, "LISTADO NA PASTA MAS NÃO PODE SER ABERTO"},
    {"gone_since_listed", [](MemoryFileSystem& fs, FaultyFileSystem&) { fs.AddFolder("/data"); },
     CheckOutcome::kGone, 0, 0, 0, 0, ""},
    {"fifo", [](MemoryFileSystem& fs, FaultyFileSystem&) { fs.AddOther(kDoc); },
     CheckOutcome::kInvalid, 0, 1, 0, 0, "XML INVÁLIDO. não é um arquivo comum"},
};

struct CheckFixture {
  MemoryFileSystem fs;
  // Wraps fs so that faults can be staged over files while reads are still counted by fs.
  FaultyFileSystem faulty{fs};
  TempDir dir;
  ReportProbe probe;
  RunStats stats;
  std::unique_ptr<FingerprintCache> cache;
  std::unique_ptr<DocumentCheck> check;

  // A new run: the cache as the last one saved it.
  void NewRun() {
    // Saving first lets the new cache, loaded from the same directory, see what the previous run
    // fingerprinted.
    if (cache) cache->Save();
    // The check holds a reference to the cache, so it is dropped before that cache is replaced.
    check.reset();
    cache = std::make_unique<FingerprintCache>(dir / "cache", 1);
    // 1000 is the size limit. The clock always returns kLongAfter, so every staged file's times
    // lie well in the past.
    check = std::make_unique<DocumentCheck>(faulty, *cache, probe.report, stats, 1000, [] { return kLongAfter; });
  }
  Document Candidate() {
    Document doc;
    doc.root = "/data";
    doc.path = doc.open_path = kDoc;
    platform::FileInfo info;
    // For a file that is absent, the kind falls back to regular, so that it is the check that
    // finds the file gone.
    doc.kind = fs.Info(kDoc, info, false).ok() ? info.kind : platform::FileKind::kRegular;
    return doc;
  }
};

class CheckRoom : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckRoom, ReadsOnceAndSaysWhyADocumentGoesNoFurther) {
  const CheckCase& c = GetParam();
  CheckFixture f;
  c.stage(f.fs, f.faulty);
  f.NewRun();
  Document doc = f.Candidate();
  EXPECT_EQ(f.check->Check(doc), c.outcome);
  EXPECT_EQ(f.fs.reads().size(), c.reads);
  const RunSummary& s = f.probe.report.summary();
  EXPECT_EQ(s.invalid_xml, c.invalid);
  EXPECT_EQ(s.too_large, c.too_large);
  EXPECT_EQ(s.unreadable, c.unreadable);
  if (*c.logged) {
    EXPECT_TRUE(f.probe.log.Has(c.logged)) << ::testing::PrintToString(f.probe.log.lines);
  }
  // Only a checked document carries a hash and content.
  if (c.outcome == CheckOutcome::kChecked) {
    EXPECT_EQ(doc.hash, DigestHex(DigestOf(SampleXml(1))));
    EXPECT_EQ(doc.content, SampleXml(1));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckRoom, ::testing::ValuesIn(kCheckCases), [](const auto& info) { return ParamName(info.param.name); });

// An unchanged file is taken from the cache unread; read right before it is
// sent, bytes that are no longer what was fingerprinted are checked anew.
TEST(CheckRoomCache, CacheHitIsNotReadAndAChangeSinceIsCaught) {
  CheckFixture f;
  f.fs.AddFile(kDoc, SampleXml(1));
  f.NewRun();
  Document first = f.Candidate();
  ASSERT_EQ(f.check->Check(first), CheckOutcome::kChecked);
  f.NewRun();
  Document hit = f.Candidate();
  ASSERT_EQ(f.check->Check(hit), CheckOutcome::kChecked);
  // The second run's cache, loaded from what the first run saved, matches the unchanged file, so
  // the document is taken from it.
  EXPECT_TRUE(hit.from_cache);
  EXPECT_EQ(f.fs.reads().size(), 1u);  // only the first run read it
  EXPECT_EQ(hit.hash, first.hash);
  EXPECT_EQ(f.stats.cache_hits, 1u);

  std::string failure;
  // Load reads the bytes just before sending and compares them with the cached fingerprint.
  EXPECT_EQ(f.check->Load(hit, failure), LoadOutcome::kSame);
  // Same identity, other bytes (a file rewritten within the times' grain).
  Document changed = hit;
  changed.from_cache = true;
  // Rewrites the file without new times, so its identity stays the same while its bytes differ.
  f.fs.AddFile(kDoc, SampleXml(2));
  // The document also takes the new bytes' hash.
  EXPECT_EQ(f.check->Load(changed, failure), LoadOutcome::kChanged);
  EXPECT_EQ(changed.hash, DigestHex(DigestOf(SampleXml(2))));
  f.fs.AddFile(kDoc, "<broken");
  Document broken = hit;
  EXPECT_EQ(f.check->Load(broken, failure), LoadOutcome::kInvalid);
  f.faulty.Stage(kDoc, Fault::kUnreadable);
  // Failures return the system's error text through the out parameter.
  EXPECT_EQ(f.check->Load(hit, failure), LoadOutcome::kFailed);
  EXPECT_THAT(failure, HasSubstr("Permission denied"));
}

// A file whose identity changed since it was cached is read again.
TEST(CheckRoomCache, ChangedIdentityIsReadAgain) {
  CheckFixture f;
  // The third argument sets the file's time; moving it from 1'000'000'000 to 2'000'000'000 below
  // changes the identity, so the cache misses and the file is read a second time.
  f.fs.AddFile(kDoc, SampleXml(1), 1'000'000'000);
  f.NewRun();
  Document first = f.Candidate();
  ASSERT_EQ(f.check->Check(first), CheckOutcome::kChecked);
  f.fs.AddFile(kDoc, SampleXml(3), 2'000'000'000);
  f.NewRun();
  Document again = f.Candidate();
  ASSERT_EQ(f.check->Check(again), CheckOutcome::kChecked);
  EXPECT_FALSE(again.from_cache);
  EXPECT_EQ(f.fs.reads().size(), 2u);
  EXPECT_EQ(again.hash, DigestHex(DigestOf(SampleXml(3))));
}

}  // namespace
}  // namespace sz::test
