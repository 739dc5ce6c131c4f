/*
 * Answers from what the register already knows when it can. Otherwise it queues the document with
 * its callback until Flush asks about the whole batch at once.
 */
#include "sync/delivered_check.h"

#include <utility>

namespace sz {

DeliveredCheck::Verdict DeliveredCheck::Before(const std::string& hash, DocumentCategory category,
                                               std::function<void()> again) {
  if (!reg_.OnServer()) return Verdict::kClaim;
  switch (reg_.Knows(hash, category)) {
    case RunRegister::Known::kSent:
      return Verdict::kSent;
    case RunRegister::Known::kAbsent:
      return Verdict::kClaim;
    case RunRegister::Known::kUnknown:
      break;
  }
  waiting_.push_back({hash, category, std::move(again)});
  if (waiting_.size() >= kRowsPerQuestion) Flush();
  return Verdict::kLater;
}

void DeliveredCheck::Flush() {
  // A document that changed while it waited comes back with other content,
  // which waits in turn.
  while (!waiting_.empty()) {
    // Exchanging empties waiting_ before the callbacks run, so a callback that calls Before again
    // queues into a new batch, which this loop then asks about.
    std::vector<Waiting> batch = std::exchange(waiting_, {});
    std::vector<std::pair<std::string, DocumentCategory>> rows;
    rows.reserve(batch.size());
    for (const Waiting& w : batch) rows.emplace_back(w.hash, w.category);
    reg_.Ask(rows);
    for (Waiting& w : batch) w.again();
  }
}

}  // namespace sz
