// The log writer: one text file per program start in the LOG folder, named
// after the moment the writer was created ("ddmmyyyyhhnnss.txt"), one line per
// event:
//   dd/mm/yyyy hh:nn:ss-INFO-Class: <Classe>-mensagem: <messagem>\r\n
// UTF-8, no byte-order mark. The file is opened, appended to and closed for
// every line, so a deleted log is recreated by the next line.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace sz {

class TLog {
 public:
  // The process-wide writer. On first call: computes Filename, creates the LOG
  // folder if missing and deletes the oldest earlier logs so that at most 29
  // remain (CleanOldLogs). If the folder cannot be created the Error (kIo)
  // reaches the caller and no writer is kept: the next call tries again.
  static TLog& GetInstance();

  // Append one line. No error ever leaves these; a failed write loses only
  // its own line. Safe to call from any thread.
  void INFO(std::string_view Classe, std::string_view messagem);
  void ERRO(std::string_view Classe, std::string_view messagem);
  void debug(std::string_view Classe, std::string_view messagem);

  // This start's log file name, without folder.
  const std::string& Filename() const { return Filename_; }

  // Tests: forget the writer (and the folder resolver).
  static void ResetForTesting();

 private:
  TLog();
  void Write(std::string_view level, std::string_view Classe, std::string_view messagem);

  std::string Filename_;
  std::mutex mutex_;
};

// Keeps the 29 most recent earlier logs in `folder`: n counts the "*.txt"
// entries whose names do not start with "."; when n > 29, the n - 29 oldest
// "*.txt" entries (hidden ones included) are deleted. Oldest first means:
// names that are not "ddmmyyyyhhnnss.txt" (with a real month, hour...)
// first, in ascending name order, then the logs by the date and time their
// names encode (so 30112026... goes before 01122026...). An entry that
// cannot be deleted (a folder, say) still counts as one of them and is not
// retried, so more than 29 may remain.
void CleanOldLogs(const std::string& folder);

}  // namespace sz
