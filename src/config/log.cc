#include "config/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "config/diretory.h"
#include "platform/files.h"
#include "platform/program.h"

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

}  // namespace

std::vector<std::string> LogFilesIn(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  platform::FileInfo itself;
  if (!platform::GetFileInfo(path, itself, /*follow_links=*/false).ok() ||
      itself.kind != platform::FileKind::kDirectory) {
    return {};
  }
  platform::DirectoryReader dir;
  if (!dir.Open(path).ok()) return {};
  // The folder opened must be the one examined, not a link put in its place.
  if (dir.identity().dev != itself.identity.dev || dir.identity().ino != itself.identity.ino) return {};
  std::vector<std::string> names;
  for (platform::DirEntry e; dir.Next(e);) {
    if (e.kind == platform::FileKind::kRegular && NamedMoment(e.name) >= 0) names.push_back(e.name);
  }
  return names;
}

void CleanOldLogs(const std::string& folder, std::time_t now) {
  const int64_t now_moment = NamedMoment(FileStamp(platform::LocalTime(now)) + ".txt");
  std::vector<std::pair<int64_t, std::string>> logs;
  for (std::string& name : LogFilesIn(folder)) {
    int64_t moment = NamedMoment(name);
    // Dated after now: older than any real log.
    if (moment > now_moment) moment -= int64_t{1} << 62;
    logs.emplace_back(moment, std::move(name));
  }
  if (logs.size() <= kKeptLogs) return;
  std::sort(logs.begin(), logs.end());
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (size_t i = 0; i < logs.size() - kKeptLogs; ++i) platform::RemoveFile(prefix + logs[i].second);
}

std::string OneLine(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F: C1 controls (CSI among them) in UTF-8.
      const auto low = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[low >> 4];
      out += kHex[low & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TLog::TLog() {
  const std::time_t now = std::time(nullptr);
  Filename_ = FileStamp(platform::LocalTime(now)) + ".txt";
  CleanOldLogs(TDiretory::GetInstance().getLOCALLOG(), now);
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
