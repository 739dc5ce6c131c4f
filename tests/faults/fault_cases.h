// The layout every fault case starts from: one NF-e folder and one CT-e
// folder with a document each, and the checks of a clean run that follows.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "faults/fault_harness.h"
#include "support/memory_fs.h"

namespace sz::test {

struct TwoFolders {
  std::string nfe, cte;      // folders
  std::string a, b;          // documents in them
  RouteHash sent_a, sent_b;  // what the register holds once they are delivered

  // `a` may be given to use another document in the NF-e folder.
  explicit TwoFolders(FaultHarness& h, std::string doc_a = SampleXml(1)) : a(std::move(doc_a)), b(SampleXml(2)) {
    nfe = h.NewFolder("XML/NFe");
    cte = h.NewFolder("XML/CTe");
    h.SetFolder("nfenfce_upload_xml_1", nfe);
    h.SetFolder("cte_upload_xml", cte);
    WriteFile(nfe + "/a.xml", a);
    WriteFile(cte + "/b.xml", b);
    sent_a = {kNfeRoute, Sha1Hex(a)};
    sent_b = {kCteRoute, Sha1Hex(b)};
  }
};

// The same layout on a disk held in memory (with a real register and portal):
// links, devices, FIFOs and faults are staged alike on Linux and Windows. An
// outside folder holds a valid document no run may send.
struct MemoryFolders {
  std::shared_ptr<MemoryFileSystem> fs = std::make_shared<MemoryFileSystem>();
  std::shared_ptr<FaultyFileSystem> faulty = std::make_shared<FaultyFileSystem>(*fs);  // stages faults over fs
  std::string nfe = "/w/XML/NFe", cte = "/w/XML/CTe";
  RouteHash sent_a{kNfeRoute, Sha1Hex(SampleXml(1))}, sent_b{kCteRoute, Sha1Hex(SampleXml(2))};

  explicit MemoryFolders(FaultHarness& h) {
    h.surroundings().files = faulty;
    h.SetFolder("nfenfce_upload_xml_1", nfe);
    h.SetFolder("cte_upload_xml", cte);
    fs->AddFile(nfe + "/a.xml", SampleXml(1));
    fs->AddFile(cte + "/b.xml", SampleXml(2));
    fs->AddFile("/w/outside/secret.xml", SampleXml(90));
  }
};

// A run after the fault was taken away: no error, everything recorded, each
// document of `expected` recorded once.
inline void ExpectCleanRun(const RunOutcome& run, const std::set<RouteHash>& expected) {
  EXPECT_FALSE(run.had_errors) << Join(run.screen);
  EXPECT_EQ(run.ErrorLines(), 0u) << Join(run.screen);
  EXPECT_EQ(run.Recorded(), expected);
}

inline std::vector<std::string> Filenames(const std::vector<Upload>& uploads) {
  std::vector<std::string> names;
  for (const auto& u : uploads) names.push_back(u.filename);
  return names;
}

}  // namespace sz::test
