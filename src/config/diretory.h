// The program's folders: the executable's folder and the LOG folder beside it.
#pragma once

#include <string>

namespace sz {

class TDiretory {
 public:
  // The process-wide instance, created on first call.
  static TDiretory& GetInstance();

  // The executable's folder, ending with "/".
  std::string LOCALAPLICACAO;
  // LOCALAPLICACAO + "LOG/".
  std::string LOCALLOG;

  // The LOG folder's path; creates the folder (one level) when missing and
  // throws Error (kIo) when it cannot.
  std::string getLOCALLOG();

  // Tests: forget the instance so the next GetInstance reads the (possibly
  // overridden) executable path again.
  static void ResetForTesting();

 private:
  TDiretory();
};

}  // namespace sz
