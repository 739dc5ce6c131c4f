// The layout every fault case starts from: one NF-e folder and one CT-e
// folder with a document each, and the checks of a clean run that follows.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "faults/fault_harness.h"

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
