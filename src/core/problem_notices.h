// Which of a run's problems the user is told about by the system's
// notification (a tray balloon), and when one is said to be over. No toolkit.
//
// Rules, for one program start:
// - A problem is one kind with one subject: a refused document, a folder in
//   error, the portal out of reach, the register failing, the program's own
//   files. Each is announced at most once per program start, at the end of
//   the first run that meets it; the portal only once it has been out of
//   reach for kUnreachableGrace (a short outage is not worth a balloon).
// - An announced problem is said to be over once, at the end of the first
//   run that went through every folder without meeting it and that could
//   have met it: a refusal only when no folder ended early (the portal, the
//   register or a folder failing hides refusals); the portal only when it
//   answered an upload; the register only when it recorded or recognised a
//   document. Once said over, a problem is never announced again in this
//   program start.
// Used on the UI thread only (by MainPresenter).
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "sync/sync_observer.h"

namespace sz {

struct Notification {
  std::string title;
  std::string text;  // one line per problem, at most kMaxLines, then "… e mais N"
  bool operator==(const Notification&) const = default;
};

class ProblemNotices {
 public:
  static constexpr std::chrono::seconds kUnreachableGrace{300};
  static constexpr size_t kMaxLines = 3;

  // What the end of this run has to say, if anything: the problems it
  // announces, then those it says are over.
  std::optional<Notification> AfterRun(const RunSummary& summary);

 private:
  using Key = std::pair<ProblemKind, std::string>;
  bool Over(const Key& key, const RunSummary& summary) const;

  std::set<Key> announced_;
  std::set<Key> over_;
  // When the portal was first found out of reach in the current outage.
  std::optional<std::time_t> unreachable_since_;
};

}  // namespace sz
