// The log writer: one text file per program start in the LOG folder, named
// after the moment the writer was created ("ddmmyyyyhhnnss.txt"), one line per
// event:
//   dd/mm/yyyy hh:nn:ss-INFO-Class: <Classe>-mensagem: <messagem>\r\n
// UTF-8, no byte-order mark. The file is opened, appended to and closed for
// every line, so a deleted log is recreated by the next line.
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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

// The names of this program's log files in `folder`: regular files named
// "ddmmyyyyhhnnss.txt" with a real date and time. Nothing else (other
// ".txt" files, folders, links, hidden files) is ever listed, and nothing at
// all when `folder` is a symbolic link (or is swapped for one while being
// listed): the log folder is never followed elsewhere. Unsorted.
std::vector<std::string> LogFilesIn(const std::string& folder);

// Keeps the 29 most recent earlier logs among LogFilesIn(folder) and deletes
// the others, by the date and time their names encode; a name dated after
// `now` (a clock once set ahead) counts as older than every other, so it
// goes first and never pushes out the real recent logs. A log that cannot be
// deleted still counts as one of those to go and is not retried.
void CleanOldLogs(const std::string& folder, std::time_t now = std::time(nullptr));

// Text as one log or screen line shows it: line breaks, ESC and every other
// control character (C0, DEL, and C1 written in UTF-8) become visible escapes
// ("\n", "\r", "\t", "\0", "\x1b", "\u009b"), so that a file name can neither
// split its event into two lines, forge another, nor drive the terminal that
// shows it. Every line that carries a path or another outside text uses it.
std::string OneLine(std::string_view text);

}  // namespace sz
