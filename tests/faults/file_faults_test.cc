// Faults of the watched files and folders: each is injected into a whole
// run, then taken away for a clean run. A file that cannot be used is never
// recorded, never stops the other files, and is delivered once it can be.
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>

#include "config/settings_file.h"
#include "faults/fault_cases.h"

namespace sz::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

struct Case {
  const char* name;
  // Puts the fault in place in the NF-e folder (which already holds a.xml,
  // delivered at a first run) and returns the documents the clean run must
  // deliver once the fault is gone.
  std::function<std::vector<std::string>(FaultHarness&, TwoFolders&)> inject;
  std::function<void(FaultHarness&, TwoFolders&)> repair;
  // Log messages of the faulty run (each exactly once), after the folder path.
  std::vector<std::string> logged;
  // What the faulty run counts: folders with an error, invalid XML files and
  // documents that could not be read. Its summary is clean (--once ends with
  // 0) only when the first and the last are none.
  size_t failed_folders = 0, invalid_xml = 0, unreadable = 0;
  bool unprivileged = false;
  // Why the case cannot be made on this system, or nullptr.
  const char* unavailable = nullptr;
};

#ifdef _WIN32
constexpr const char* kNoFifos = "Windows has no FIFOs in its file system";
constexpr const char* kNoPosixLinks = "Wine 8 makes no links itself, and starting the host's ln from the test process makes its portal "
    "(cpp-httplib) stop listening now and then under Wine (its accept loop ends on a failed accept); a link to a file "
    "shows there as a plain file besides";
#else
constexpr const char* kNoFifos = nullptr;
constexpr const char* kNoPosixLinks = nullptr;
#endif

TEST(FileFaults, FaultyRunThenCleanRun) {
  const std::string c_doc = SampleXml(3);
  const Case cases[] = {
      {"folder_vanishes_between_runs",
       [&](FaultHarness&, TwoFolders& f) -> std::vector<std::string> {
         EXPECT_EQ(::rename(f.nfe.c_str(), (f.nfe + ".moved").c_str()), 0);
         return {c_doc};
       },
       [&](FaultHarness&, TwoFolders& f) {
         EXPECT_EQ(::rename((f.nfe + ".moved").c_str(), f.nfe.c_str()), 0);
         WriteFile(f.nfe + "/c.xml", c_doc);
       },
       {"XML/NFe - NÃO EXISTE."}, 1, 0, 0},
      {"file_deleted_between_listing_and_opening",
       // The portal deletes every other file of the folder while the first
       // upload waits for its answer; the listing was already read. One
       // upload at a time, so that the other file is not yet opened then.
       [&](FaultHarness& h, TwoFolders& f) -> std::vector<std::string> {
         SettingsFile(h.home().IniPath()).WriteString("WEBSERVICE", "Uploads", "1");
         WriteFile(f.nfe + "/c.xml", c_doc);
         WriteFile(f.nfe + "/d.xml", SampleXml(4));
         h.Script([&f, done = std::make_shared<bool>(false)](const ReceivedRequest& r) {
           if (!*done && r.path == std::string("/") + kNfeRoute) {
             std::string sent = ParseMultipart(r.body, r.Header("Content-Type"))[1].filename;
             for (const char* name : {"c.xml", "d.xml"}) {
               if (sent != std::string("NFe/") + name) std::remove((f.nfe + "/" + name).c_str());
             }
             *done = true;
           }
           return PortalReply{};
         });
         return {};
       },
       // Gone is not invalid, nor unreadable: nothing is there to deliver.
       [](FaultHarness& h, TwoFolders&) { h.Script(nullptr); }, {}, 0, 0, 0},
      {"subfolder_without_read_permission",
       [&](FaultHarness& h, TwoFolders& f) -> std::vector<std::string> {
         WriteFile(f.nfe + "/locked/c.xml", c_doc);
         WriteFile(f.nfe + "/open/d.xml", SampleXml(4));
         h.OpenUpForNobody();
         ::chmod((f.nfe + "/locked").c_str(), 0);
         return {c_doc};
       },
       [](FaultHarness&, TwoFolders& f) { ::chmod((f.nfe + "/locked").c_str(), 0755); },
       {"/locked - NÃO PODE SER LIDA (sem permissão de leitura); NÃO PROCESSADA."}, 1, 0, 0, true},
      {"file_without_read_permission",
       [&](FaultHarness& h, TwoFolders& f) -> std::vector<std::string> {
         WriteFile(f.nfe + "/c.xml", c_doc);
         h.OpenUpForNobody();
         ::chmod((f.nfe + "/c.xml").c_str(), 0);
         return {c_doc};
       },
       [](FaultHarness&, TwoFolders& f) { ::chmod((f.nfe + "/c.xml").c_str(), 0644); },
       {"/c.xml - NÃO PODE SER LIDO (sem permissão de leitura)."}, 0, 0, 1, true},
      {"fifo_named_xml",  // opening it must not wait for a writer
       [&](FaultHarness&, TwoFolders& f) -> std::vector<std::string> {
#ifndef _WIN32
         EXPECT_EQ(::mkfifo((f.nfe + "/c.xml").c_str(), 0644), 0);
#else
         (void)f;  // Windows has no FIFO; the case skips there
#endif
         return {c_doc};
       },
       [&](FaultHarness&, TwoFolders& f) {
         std::remove((f.nfe + "/c.xml").c_str());
         WriteFile(f.nfe + "/c.xml", c_doc);
       },
       {"/c.xml XML INVÁLIDO."}, 0, 1, 0, false, kNoFifos},
      {"link_loops",
       [&](FaultHarness&, TwoFolders& f) -> std::vector<std::string> {
         WriteFile(f.nfe + "/sub/c.xml", c_doc);
#ifndef _WIN32
         EXPECT_EQ(::symlink(f.nfe.c_str(), (f.nfe + "/sub/back").c_str()), 0);
         EXPECT_EQ(::symlink((f.nfe + "/sub").c_str(), (f.nfe + "/sub/self").c_str()), 0);
         EXPECT_EQ(::symlink((f.nfe + "/sub/back").c_str(), (f.nfe + "/sub/back2").c_str()), 0);
#endif
         return {};
       },
       [](FaultHarness&, TwoFolders&) {}, {"/sub/c.xml ENVIADO."}, 0, 0, 0, false, kNoPosixLinks},
      {"empty_file",
       [&](FaultHarness&, TwoFolders& f) -> std::vector<std::string> {
         WriteFile(f.nfe + "/c.xml", "");
         return {c_doc};
       },
       [&](FaultHarness&, TwoFolders& f) { WriteFile(f.nfe + "/c.xml", c_doc); }, {"/c.xml XML INVÁLIDO."}, 0, 1, 0},
      {"binary_file_named_xml",
       [&](FaultHarness&, TwoFolders& f) -> std::vector<std::string> {
         std::string bytes;
         for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 131 + 7) & 0xFF);
         WriteFile(f.nfe + "/c.xml", bytes);
         return {c_doc};
       },
       [&](FaultHarness&, TwoFolders& f) { WriteFile(f.nfe + "/c.xml", c_doc); }, {"/c.xml XML INVÁLIDO."}, 0, 1, 0},
  };
  const std::string unprivileged = UnprivilegedRunUnavailable();
  std::string skipped;  // cases this system cannot make, each with why
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = c.unavailable ? c.unavailable : c.unprivileged ? unprivileged : "";
    if (!why.empty()) {
      skipped += std::string(skipped.empty() ? "" : "; ") + c.name + " (" + why + ")";
      continue;
    }
    FaultHarness h;
    TwoFolders f(h);
    RunOutcome first = h.Step();
    ExpectCleanRun(first, {f.sent_a, f.sent_b});

    const std::vector<std::string> later = c.inject(h, f);
    WriteFile(f.cte + "/b2.xml", SampleXml(20));  // the other folder has news

    RunOutcome faulty = h.Step(c.unprivileged);
    EXPECT_FALSE(faulty.had_errors) << Join(faulty.screen);
    EXPECT_EQ(faulty.ErrorLines(), 0u);
    for (const auto& message : c.logged) EXPECT_EQ(faulty.LogCount(message), 1u) << message << "\n" << Join(faulty.log);
    EXPECT_EQ(faulty.summary.failed_folders, c.failed_folders) << Join(faulty.screen);
    EXPECT_EQ(faulty.summary.invalid_xml, c.invalid_xml) << Join(faulty.screen);
    EXPECT_EQ(faulty.summary.unreadable, c.unreadable) << Join(faulty.screen);
    EXPECT_EQ(faulty.summary.Clean(), c.failed_folders == 0 && c.unreadable == 0);
    EXPECT_EQ(faulty.LogCount(" XML INVÁLIDO."), c.invalid_xml) << Join(faulty.log);
    // Nothing of the faulty NF-e folder that later needs delivering was sent.
    for (const auto& doc : later) {
      for (const auto& sent : faulty.Sent()) EXPECT_NE(sent.second, Sha1Hex(doc));
    }
    EXPECT_TRUE(faulty.Recorded().count({kCteRoute, Sha1Hex(SampleXml(20))}));

    c.repair(h, f);
    RunOutcome clean = h.Step();
    std::set<RouteHash> expected = faulty.Recorded();
    for (const auto& doc : later) expected.emplace(kNfeRoute, Sha1Hex(doc));
    ExpectCleanRun(clean, expected);
    EXPECT_EQ(clean.uploads.size(), later.size());
  }
  if (!skipped.empty()) GTEST_SKIP() << "not run: " << skipped;
}

// The cases above that need the system to stage them (permissions that bind
// only a user other than root, FIFOs, links, a file held open for writing),
// staged on a disk held in memory: the same on Linux and Windows, and never
// skipped.
struct MemoryCase {
  const char* name;
  // Puts the fault in place in the NF-e folder; returns the documents the
  // clean run must deliver once the fault is gone.
  std::vector<std::string> (*inject)(MemoryFolders&);
  void (*repair)(MemoryFolders&);
  std::vector<std::string> logged;  // each exactly once in the faulty run
  size_t failed_folders = 0, invalid_xml = 0, unreadable = 0;
};

const MemoryCase kMemoryCases[] = {
    {"subfolder_without_read_permission",
     [](MemoryFolders& f) -> std::vector<std::string> {
       f.fs->AddFile(f.nfe + "/locked/c.xml", SampleXml(3));
       f.fs->AddFile(f.nfe + "/open/d.xml", SampleXml(4));
       f.faulty->Stage(f.nfe + "/locked", Fault::kUnreadable);
       return {SampleXml(3)};
     },
     [](MemoryFolders& f) { f.faulty->Clear(f.nfe + "/locked"); },
     {"/locked - NÃO PODE SER LIDA (sem permissão de leitura); NÃO PROCESSADA."}, 1, 0, 0},
    {"file_without_read_permission",
     [](MemoryFolders& f) -> std::vector<std::string> {
       f.fs->AddFile(f.nfe + "/c.xml", SampleXml(3));
       f.faulty->Stage(f.nfe + "/c.xml", Fault::kUnreadable);
       return {SampleXml(3)};
     },
     [](MemoryFolders& f) { f.faulty->Clear(f.nfe + "/c.xml"); },
     {"/c.xml - NÃO PODE SER LIDO (sem permissão de leitura)."}, 0, 0, 1},
    {"file_in_use_by_its_writer",
     [](MemoryFolders& f) -> std::vector<std::string> {
       f.fs->AddFile(f.nfe + "/c.xml", SampleXml(3));
       f.faulty->Stage(f.nfe + "/c.xml", Fault::kInUse);
       return {SampleXml(3)};
     },
     [](MemoryFolders& f) { f.faulty->Clear(f.nfe + "/c.xml"); },
     {"/c.xml EM USO POR OUTRO PROGRAMA; LIDO NA PRÓXIMA RODADA."}, 0, 0, 1},
    {"fifo_named_xml",
     [](MemoryFolders& f) -> std::vector<std::string> {
       f.fs->AddOther(f.nfe + "/c.xml");
       return {SampleXml(3)};
     },
     [](MemoryFolders& f) { f.fs->AddFile(f.nfe + "/c.xml", SampleXml(3)); }, {"/c.xml XML INVÁLIDO."}, 0, 1, 0},
    {"link_loops",
     [](MemoryFolders& f) -> std::vector<std::string> {
       f.fs->AddFile(f.nfe + "/sub/c.xml", SampleXml(3));
       f.fs->AddLink(f.nfe + "/sub/back", f.nfe);
       f.fs->AddLink(f.nfe + "/sub/self", f.nfe + "/sub");
       f.fs->AddLink(f.nfe + "/sub/back2", f.nfe + "/sub/back");
       return {};
     },
     [](MemoryFolders&) {}, {"/sub/c.xml ENVIADO."}, 0, 0, 0},
};

TEST(FileFaultsInMemory, FaultyRunThenCleanRun) {
  for (const MemoryCase& c : kMemoryCases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    MemoryFolders f(h);
    ExpectCleanRun(h.Step(), {f.sent_a, f.sent_b});

    const std::vector<std::string> later = c.inject(f);
    f.fs->AddFile(f.cte + "/b2.xml", SampleXml(20));  // the other folder has news
    RunOutcome faulty = h.Step();
    EXPECT_FALSE(faulty.had_errors) << Join(faulty.screen);
    EXPECT_EQ(faulty.ErrorLines(), 0u);
    for (const auto& message : c.logged) EXPECT_EQ(faulty.LogCount(message), 1u) << message << "\n" << Join(faulty.log);
    EXPECT_EQ(faulty.summary.failed_folders, c.failed_folders) << Join(faulty.screen);
    EXPECT_EQ(faulty.summary.invalid_xml, c.invalid_xml) << Join(faulty.screen);
    EXPECT_EQ(faulty.summary.unreadable, c.unreadable) << Join(faulty.screen);
    EXPECT_EQ(faulty.summary.Clean(), c.failed_folders == 0 && c.unreadable == 0);
    EXPECT_EQ(faulty.LogCount(" XML INVÁLIDO."), c.invalid_xml) << Join(faulty.log);
    for (const auto& doc : later) {
      for (const auto& sent : faulty.Sent()) EXPECT_NE(sent.second, Sha1Hex(doc));
    }
    EXPECT_TRUE(faulty.Recorded().count({kCteRoute, Sha1Hex(SampleXml(20))}));

    c.repair(f);
    RunOutcome clean = h.Step();
    std::set<RouteHash> expected = faulty.Recorded();
    for (const auto& doc : later) expected.emplace(kNfeRoute, Sha1Hex(doc));
    ExpectCleanRun(clean, expected);
    EXPECT_EQ(clean.uploads.size(), later.size());
  }
}

// Folders and documents that are there but that the user running the
// program may not read: each folder is a folder with an error and each
// document counts as unreadable at every run, each is named once per program
// start (the folder on screen and in the log, the document in the log), no
// "Processando Pasta" line claims a folder that could not be listed, and
// what can be read still goes. Once readable, they are delivered.
TEST(FileFaults, UnreadableFoldersAndDocumentsAreNamedOncePerStart) {
  struct Case {
    const char* name;
    // Puts the fault in place; fills the folders and documents that cannot
    // be read, and returns what the clean run must deliver after `repair`.
    std::function<std::set<RouteHash>(FaultHarness&, TwoFolders&, std::vector<std::string>& folders,
                                      std::vector<std::string>& documents)>
        inject;
    std::function<void(FaultHarness&, TwoFolders&)> repair;
    bool nfe_listed;  // the NF-e folder itself was listed
  };
  const RouteHash c_sent{kNfeRoute, Sha1Hex(SampleXml(3))};
  const Case cases[] = {
      {"configured_folder",
       [&](FaultHarness&, TwoFolders& f, auto& folders, auto&) -> std::set<RouteHash> {
         WriteFile(f.nfe + "/c.xml", SampleXml(3));
         ::chmod(f.nfe.c_str(), 0);
         folders = {f.nfe};
         return {c_sent};
       },
       [](FaultHarness&, TwoFolders& f) { ::chmod(f.nfe.c_str(), 0755); }, false},
      {"configured_folder_behind_a_closed_one",
       [&](FaultHarness& h, TwoFolders&, auto& folders, auto&) -> std::set<RouteHash> {
         const std::string mdfe = h.NewFolder("fechada/MDFe");
         WriteFile(mdfe + "/m.xml", SampleXml(5));
         h.SetFolder("mdfe_upload_xml", mdfe);
         ::chmod((h.home().dir() + "/fechada").c_str(), 0700);
         folders = {mdfe};
         return {{"api/docs/mdfe/upload", Sha1Hex(SampleXml(5))}};
       },
       [](FaultHarness& h, TwoFolders&) { ::chmod((h.home().dir() + "/fechada").c_str(), 0755); }, true},
      {"two_subfolders_and_a_document",
       [&](FaultHarness&, TwoFolders& f, auto& folders, auto& documents) -> std::set<RouteHash> {
         WriteFile(f.nfe + "/locked/c.xml", SampleXml(3));
         WriteFile(f.nfe + "/2024/locked/d.xml", SampleXml(4));
         WriteFile(f.nfe + "/e.xml", SampleXml(6));
         WriteFile(f.nfe + "/2024/open/g.xml", SampleXml(7));  // goes in the faulty run
         ::chmod((f.nfe + "/locked").c_str(), 0);
         ::chmod((f.nfe + "/2024/locked").c_str(), 0);
         ::chmod((f.nfe + "/e.xml").c_str(), 0);
         folders = {f.nfe + "/locked", f.nfe + "/2024/locked"};
         documents = {f.nfe + "/e.xml"};
         return {c_sent, {kNfeRoute, Sha1Hex(SampleXml(4))}, {kNfeRoute, Sha1Hex(SampleXml(6))}};
       },
       [](FaultHarness&, TwoFolders& f) {
         ::chmod((f.nfe + "/locked").c_str(), 0755);
         ::chmod((f.nfe + "/2024/locked").c_str(), 0755);
         ::chmod((f.nfe + "/e.xml").c_str(), 0644);
       },
       true},
      {"folder_listed_but_not_searchable",  // its names can be read, its files cannot be reached
       [&](FaultHarness&, TwoFolders& f, auto&, auto& documents) -> std::set<RouteHash> {
         WriteFile(f.nfe + "/sub/c.xml", SampleXml(3));
         ::chmod((f.nfe + "/sub").c_str(), 0444);
         documents = {f.nfe + "/sub/c.xml"};
         return {c_sent};
       },
       [](FaultHarness&, TwoFolders& f) { ::chmod((f.nfe + "/sub").c_str(), 0755); }, true},
  };
  if (const std::string why = UnprivilegedRunUnavailable(); !why.empty()) GTEST_SKIP() << "not run, " << why;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    TwoFolders f(h);
    ExpectCleanRun(h.Step(), {f.sent_a, f.sent_b});

    std::vector<std::string> folders, documents;
    h.OpenUpForNobody();
    const std::set<RouteHash> later = c.inject(h, f, folders, documents);
    const std::string g_doc = SampleXml(7);

    std::set<RouteHash> recorded;
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      const std::string fresh = SampleXml(20 + run);
      WriteFile(f.cte + "/new" + std::to_string(run) + ".xml", fresh);  // the other folder has news
      RunOutcome faulty = h.Step(/*unprivileged=*/true);
      const size_t said = run == 0 ? 1u : 0u;
      for (const auto& folder : folders) {
        EXPECT_EQ(faulty.LogCount("PASTA: " + folder + " - NÃO PODE SER LIDA (sem permissão de leitura); NÃO PROCESSADA."),
                  said)
            << Join(faulty.log);
        size_t shown = 0;
        for (const auto& line : faulty.screen) {
          shown += line.find(" - Pasta ilegível: " + folder + " (sem permissão de leitura)") != std::string::npos;
        }
        EXPECT_EQ(shown, said) << Join(faulty.screen);
      }
      for (const auto& doc : documents) {
        EXPECT_EQ(faulty.LogCount("ARQUIVO: " + doc + " - NÃO PODE SER LIDO (sem permissão de leitura)."), said)
            << Join(faulty.log);
      }
      // Counted at every run, and the run is not clean.
      EXPECT_EQ(faulty.summary.failed_folders, folders.size());
      EXPECT_EQ(faulty.summary.unreadable, documents.size());
      EXPECT_EQ(faulty.summary.invalid_xml, 0u);
      EXPECT_FALSE(faulty.summary.Clean());
      EXPECT_TRUE(faulty.ScreenHas("Pastas com erro: " + std::to_string(folders.size()) +
                                   (documents.empty() ? "" : " · Ilegíveis: " + std::to_string(documents.size()))))
          << Join(faulty.screen);
      EXPECT_EQ(faulty.LogCount("XML INVÁLIDO"), 0u) << Join(faulty.log);
      EXPECT_EQ(faulty.ErrorLines(), 0u) << Join(faulty.screen);
      EXPECT_EQ(faulty.ScreenHas("Processando Pasta: " + f.nfe), c.nfe_listed) << Join(faulty.screen);
      // What could be read went; nothing that could not.
      EXPECT_TRUE(faulty.Recorded().count({kCteRoute, Sha1Hex(fresh)}));
      for (const auto& sent : faulty.Sent()) EXPECT_FALSE(later.count(sent)) << sent.second;
      if (c.nfe_listed && run == 0 && Exists(f.nfe + "/2024/open/g.xml")) {
        EXPECT_TRUE(faulty.Recorded().count({kNfeRoute, Sha1Hex(g_doc)}));
      }
      recorded = faulty.Recorded();
    }

    c.repair(h, f);
    RunOutcome clean = h.Step();
    std::set<RouteHash> expected = recorded;
    expected.insert(later.begin(), later.end());
    ExpectCleanRun(clean, expected);
    EXPECT_EQ(clean.uploads.size(), later.size());
    EXPECT_TRUE(clean.summary.Clean()) << Join(clean.screen);
  }
}

// Names a user's files may have on this system: quotes, line breaks and bytes
// that are not UTF-8 are delivered; the multipart name is escaped, and each
// log line stays one line.
TEST(FileFaults, OddNamesAreDeliveredAndLoggedOnOneLine) {
#ifdef _WIN32
  GTEST_SKIP() << "not run, Windows refuses quotes and control characters in file names and keeps names in "
                  "UTF-16 (the Windows suite delivers names outside ASCII)";
#else
  FaultHarness h;
  TwoFolders f(h);
  const std::vector<std::pair<std::string, std::string>> names = {
      {"quo\"te.xml", "NFe/quo%22te.xml"},
      {"line\nbreak.xml", "NFe/line%0Abreak.xml"},
      {"cr\rx.xml", "NFe/cr%0Dx.xml"},
      {"bad\xff\xfe.xml", "NFe/bad\xff\xfe.xml"},
      {"forged\n01/01/2024 00:00:00-INFO-Class: X-mensagem: ARQUIVO: y.xml ENVIADO..xml",
       "NFe/forged%0A01/01/2024 00:00:00-INFO-Class: X-mensagem: ARQUIVO: y.xml ENVIADO..xml"},
  };
  std::set<RouteHash> expected = {f.sent_a, f.sent_b};
  for (size_t i = 0; i < names.size(); ++i) {
    WriteFile(f.nfe + "/" + names[i].first, SampleXml(10 + static_cast<int>(i)));
    expected.emplace(kNfeRoute, Sha1Hex(SampleXml(10 + static_cast<int>(i))));
  }

  RunOutcome run = h.Step();
  ExpectCleanRun(run, expected);
  std::vector<std::string> sent, want = {"NFe/a.xml"};
  for (const auto& u : run.uploads) {
    if (u.route == kNfeRoute) sent.push_back(u.filename);
  }
  for (const auto& [name, seen] : names) want.push_back(seen);
  std::sort(sent.begin(), sent.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sent, want);

  // One ENVIADO line per document, each whole: line breaks written as \n, \r,
  // other bytes as they are; nothing forged.
  EXPECT_EQ(run.LogCount("ENVIADO."), names.size() + 2);
  EXPECT_EQ(run.LogCount("ARQUIVO: " + f.nfe + "/line\\nbreak.xml ENVIADO."), 1u);
  EXPECT_EQ(run.LogCount("ARQUIVO: " + f.nfe + "/cr\\rx.xml ENVIADO."), 1u);
  EXPECT_EQ(run.LogCount("ARQUIVO: " + f.nfe + "/quo\"te.xml ENVIADO."), 1u);
  EXPECT_EQ(run.LogCount("ARQUIVO: " + f.nfe + "/bad\xff\xfe.xml ENVIADO."), 1u);
  EXPECT_EQ(run.LogCount("/forged\\n01/01/2024 00:00:00-INFO-Class: X-mensagem: ARQUIVO: y.xml ENVIADO..xml ENVIADO."), 1u);
  for (const auto& line : run.log) EXPECT_NE(line.rfind("01/01/2024", 0), 0u) << line;

  RunOutcome again = h.Step();
  ExpectCleanRun(again, expected);
  EXPECT_THAT(again.uploads, IsEmpty());
#endif
}

// A 50 MB document goes whole, once.
TEST(FileFaults, FiftyMegabyteDocument) {
  FaultHarness h;
  TwoFolders f(h);
  std::string big = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<lote>";
  const std::string item = "<det nItem=\"1\"><prod><xProd>Pão francês</xProd><vProd>0.75</vProd></prod></det>\n";
  while (big.size() < (50u << 20)) big += item;
  big += "</lote>\n";
  WriteFile(f.nfe + "/big.xml", big);
  // Above the default size limit: the settings raise it.
  SettingsFile(h.home().IniPath()).WriteString("config", "MaxDocumentMiB", "64");

  RunOutcome run = h.Step();
  ExpectCleanRun(run, {f.sent_a, f.sent_b, {kNfeRoute, Sha1Hex(big)}});
  size_t big_uploads = 0;
  for (const auto& u : run.uploads) {
    if (u.filename == "NFe/big.xml") {
      ++big_uploads;
      EXPECT_EQ(u.content.size(), big.size());
      EXPECT_TRUE(u.content == big);
    }
  }
  EXPECT_EQ(big_uploads, 1u);
  EXPECT_THAT(h.Step().uploads, IsEmpty());
}

}  // namespace
}  // namespace sz::test
