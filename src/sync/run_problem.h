// The problems a run met, as values: what a front-end tells the user about
// (once per program start) and later says are over. The run lists each one
// every time it meets it; deciding what is news is the starter's business.
#pragma once

#include <string>

namespace sz {

enum class ProblemKind {
  kRefused,            // the portal refused a document (subject: its path)
  kFolder,             // a configured folder is missing or ended in an error (subject: the folder)
  kPortalUnreachable,  // the portal could not be reached at all (subject: "")
  kRegister,           // the register could not be opened, read or written (subject: "")
  kLocal,              // the program's own files (LOG folder, settings file) could not be used (subject: "")
};

struct RunProblem {
  ProblemKind kind = ProblemKind::kFolder;
  std::string subject;
  std::string detail;  // the error or the portal's answer, on one line
  bool operator==(const RunProblem&) const = default;
};

}  // namespace sz
