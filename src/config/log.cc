#include "config/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "config/diretory.h"
#include "platform/platform.h"

namespace sz {
namespace {

constexpr size_t kKeptLogs = 29;

std::mutex g_mutex;
std::unique_ptr<TLog> g_instance;

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  return platform::LocalTime(now);
}

// "ddmmyyyyhhnnss"
std::string FileStamp(const std::tm& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d%02d%04d%02d%02d%02d", t.tm_mday, t.tm_mon + 1,
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

// "dd/mm/yyyy hh:nn:ss"
std::string LineStamp(const std::tm& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1,
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

// Names in `folder` ending with ".txt", whatever they are (files, folders,
// hidden entries), in ascending byte order.
std::vector<std::string> ListTxt(const std::string& folder) {
  std::vector<std::string> names;
  platform::DirectoryReader dir;
  if (!dir.Open(folder).ok()) return names;
  platform::DirEntry e;
  while (dir.Next(e)) {
    if (e.name.size() >= 4 && e.name.ends_with(".txt")) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void CleanOldLogs(const std::string& folder) {
  std::vector<std::string> names = ListTxt(folder);
  size_t n = std::count_if(names.begin(), names.end(),
                           [](const std::string& s) { return s.front() != '.'; });
  if (n <= kKeptLogs) return;
  // Every entry walked counts, hidden ones and ones that cannot be deleted
  // included; a failed deletion is not retried.
  std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  size_t to_pass = std::min(n - kKeptLogs, names.size());
  for (size_t i = 0; i < to_pass; ++i) platform::RemoveFile(prefix + names[i]);
}

TLog::TLog() {
  Filename_ = FileStamp(LocalNow()) + ".txt";
  CleanOldLogs(TDiretory::GetInstance().getLOCALLOG());
}

TLog& TLog::GetInstance() {
  std::lock_guard lock(g_mutex);
  // A failed creation stores nothing, so the next call tries again.
  if (!g_instance) g_instance.reset(new TLog());
  return *g_instance;
}

void TLog::ResetForTesting() {
  {
    std::lock_guard lock(g_mutex);
    g_instance.reset();
  }
  TDiretory::ResetForTesting();
}

void TLog::INFO(std::string_view Classe, std::string_view messagem) {
  Write("INFO", Classe, messagem);
}

void TLog::ERRO(std::string_view Classe, std::string_view messagem) {
  Write("ERRO", Classe, messagem);
}

void TLog::debug(std::string_view Classe, std::string_view messagem) {
  Write("DEBUG", Classe, messagem);
}

void TLog::Write(std::string_view level, std::string_view Classe, std::string_view messagem) {
  try {
    std::string line = LineStamp(LocalNow());
    line += '-';
    line += level;
    line += "-Class: ";
    line += Classe;
    line += "-mensagem: ";
    line += messagem;
    line += "\r\n";
    // Lines from several threads must not interleave or race on the file's
    // creation; the lock also keeps them in the order they were logged.
    std::lock_guard lock(mutex_);
    // The folder is asked for each time so a deleted LOG folder comes back.
    // Opened, appended to and closed per line; a failure loses the line.
    platform::AppendToFile(TDiretory::GetInstance().getLOCALLOG() + Filename_, line);
  } catch (...) {
    // A line that cannot be written is lost; logging never fails its caller.
  }
}

}  // namespace sz
