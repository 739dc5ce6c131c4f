// Before a document is claimed for upload: whether the register is known to
// hold it already, so that it is not asked again. Documents whose rows are
// not known so (new ones, a first run on this machine or after the register
// changed, a confirmation run out) are not asked about one by one: they wait
// until kRowsPerQuestion of them, or the end of their folder, and are asked
// about together, then handed back to the walk, which finds the answer here
// (and their fingerprints in the fingerprint cache). Only those the register
// does not hold go on to their claim.
//
// Only a register on a database server is asked so; for an SQLite register
// every document goes on to its claim (RunRegister reads that file whole).
// One object serves one run on the worker's thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sync/folders.h"
#include "sync/register.h"

namespace sz {

class DeliveredCheck {
 public:
  explicit DeliveredCheck(RunRegister& reg) : reg_(reg) {}

  enum class Verdict {
    kSent,   // the register holds it: counted as already delivered
    kLater,  // waits for the register's answer; `again` is called then
    kClaim,  // to be claimed now
  };
  // `again` goes back to the walk with the document.
  Verdict Before(const std::string& hash, DocumentCategory category, std::function<void()> again);

  // Asks the register about the documents waiting and hands each back.
  void Flush();
  // Forgets the documents waiting (their folder ended early).
  void Drop() { waiting_.clear(); }

 private:
  struct Waiting {
    std::string hash;
    DocumentCategory category;
    std::function<void()> again;
  };
  RunRegister& reg_;
  std::vector<Waiting> waiting_;
};

}  // namespace sz
