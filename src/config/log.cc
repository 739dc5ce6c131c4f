#include "config/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <memory>
#include <utility>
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

// The moment a log's name "ddmmyyyyhhnnss.txt" encodes, as the number
// yyyymmddhhnnss, or -1 when the name is not such a name.
int64_t NamedMoment(std::string_view name) {
  if (name.size() != 18 || !name.ends_with(".txt")) return -1;
  int v[14];
  for (int i = 0; i < 14; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    v[i] = name[i] - '0';
  }
  auto two = [&](int i) { return v[i] * 10 + v[i + 1]; };
  const int day = two(0), month = two(2), year = two(4) * 100 + two(6), hour = two(8), minute = two(10),
            second = two(12);
  if (day < 1 || day > 31 || month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return -1;
  return ((((int64_t{year} * 100 + month) * 100 + day) * 100 + hour) * 100 + minute) * 100 + second;
}

// Names in `folder` ending with ".txt", whatever they are (files, folders,
// hidden entries), oldest first: names that are not "ddmmyyyyhhnnss.txt"
// first, by name, then the logs by the date and time their names encode.
std::vector<std::string> ListTxtOldestFirst(const std::string& folder) {
  std::vector<std::pair<int64_t, std::string>> entries;
  platform::DirectoryReader dir;
  if (!dir.Open(folder).ok()) return {};
  platform::DirEntry e;
  while (dir.Next(e)) {
    if (e.name.size() >= 4 && e.name.ends_with(".txt")) entries.emplace_back(NamedMoment(e.name), e.name);
  }
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& entry : entries) names.push_back(std::move(entry.second));
  return names;
}

}  // namespace

void CleanOldLogs(const std::string& folder) {
  std::vector<std::string> names = ListTxtOldestFirst(folder);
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
