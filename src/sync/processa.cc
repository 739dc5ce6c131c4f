#include "sync/processa.h"

#include <array>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "config/errors.h"
#include "config/log.h"
#include "platform/platform.h"
#include "sync/fingerprint_cache.h"
#include "sync/register.h"
#include "sync/upload.h"

namespace sz {
namespace {

constexpr std::string_view kClasseProcessa = "TProcessa.ProcessaPasta";
constexpr std::string_view kClasseScan = "TForm1.ListFilesFolder";

std::string FormatNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local = platform::LocalTime(now);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

bool IsDirectory(const std::string& path) {
  platform::FileInfo info;
  return platform::GetFileInfo(path, info).ok() && info.kind == platform::FileKind::kDirectory;
}


}  // namespace

std::string ScreenDate() { return FormatNow("%x"); }
std::string ScreenTime() { return FormatNow("%X"); }

// The directories on the path from the configured folder down to the one being
// listed, by device and inode: a directory met again (a link loop) is not
// entered a second time.
struct TProcessa::RunState {
  explicit RunState(const RunConfig& config)
      : reg(config.database, config.tuning.register_busy_timeout_ms) {}
  std::vector<std::pair<uint64_t, uint64_t>> open_dirs;
  TRunRegister reg;
  std::unique_ptr<TUploadClient> client;  // made at the first upload
  std::unique_ptr<TFingerprintCache> cache;
};

namespace {

// A log writer that cannot be created (its folder cannot be made) loses the
// line; it must not stop documents from being delivered. The run says so on
// screen once, at its start.
void LogInfo(std::string_view classe, const std::string& message) {
  try {
    TLog::GetInstance().INFO(classe, message);
  } catch (...) {
  }
}

void LogErro(std::string_view classe, const std::string& message) {
  try {
    TLog::GetInstance().ERRO(classe, message);
  } catch (...) {
  }
}

// File names may hold line breaks; in a log or screen line they are written
// as \r and \n so that one event stays one line and cannot forge another.
std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

// The cache must never fail a run, not even through its log line.
void LogCacheProblem(const std::string& problem, bool is_error) {
  if (problem.empty()) return;
  if (is_error) LogErro("TProcessa.Execute", "CACHE: " + problem);
  else LogInfo("TProcessa.Execute", "CACHE: " + problem);
}

}  // namespace

TProcessa::TProcessa(ISyncObserver& observer, RunConfig config, std::stop_token stop)
    : observer_(observer), config_(std::move(config)), stop_(std::move(stop)) {}
TProcessa::~TProcessa() = default;

void TProcessa::BeginRun() {
  run_ = std::make_unique<RunState>(config_);
  run_->cache = std::make_unique<TFingerprintCache>(FingerprintCachePath(),
                                                    config_.tuning.timestamp_granularity_ns);
  LogCacheProblem(run_->cache->problem(), !run_->cache->missing());
}

void TProcessa::ShowError(const std::string& text) {
  had_errors_ = true;
  observer_.AppendLine("Ocorreu um erro: " + OneLine(text));
  observer_.AppendLine(ScreenDate() + " - " + ScreenTime());
  observer_.AppendLine("");
}

// Problems with the program's own files, shown before the folders: a log
// folder that cannot be made (the run goes on without log lines) and a
// settings file that exists but cannot be read (it reads as empty, so every
// folder would only be reported as not configured).
void TProcessa::ReportLocalProblems() {
  try {
    TLog::GetInstance();
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
  if (!config_.settings_problem.empty()) {
    LogErro("TProcessa.Execute", "ERRO: " + OneLine(config_.settings_problem));
    ShowError(config_.settings_problem);
  }
}

void TProcessa::Execute() {
  had_errors_ = false;
  stats_ = {};
  observer_.SyncStarted();
  ReportLocalProblems();
  BeginRun();
  for (const RunFolder& folder : config_.folders) {
    if (stop_.stop_requested()) break;
    ProcessaPasta(folder.path, folder.category);
  }
  // What was learnt before a stop is kept too.
  if (!run_->cache->Save()) LogCacheProblem(run_->cache->problem(), true);
  run_.reset();
}

void TProcessa::ProcessaPasta(const std::string& folder, DocumentCategory category) {
  try {
    LogInfo(kClasseProcessa, "PROCESSANDO :" + folder);
    if (IsDirectory(folder)) {
      LogInfo(kClasseProcessa, "PASTA: " + folder);
      ListFilesFolder(folder, category);
      if (stop_.stop_requested()) return;  // the folder was not finished
      observer_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - Processando Pasta: " + folder);
      observer_.AppendLine("");
    } else {
      LogErro(kClasseProcessa, "PASTA: " + folder + " - NÃO EXISTE.");
      observer_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - Caminho Inválido ou não Configurado.");
      observer_.AppendLine("");
    }
  } catch (const std::exception& e) {
    if (stop_.stop_requested()) {
      // The program is closing: an upload cut short is no fault of the
      // folder's; the document is offered again at the next start.
      LogInfo(kClasseProcessa, "INTERROMPIDO: " + OneLine(e.what()));
      return;
    }
    LogErro(kClasseProcessa, std::string("ERRO: ") + OneLine(e.what()));
    ShowError(e.what());
  }
}

void TProcessa::ListFilesFolder(const std::string& folder, DocumentCategory category) {
  if (!run_) BeginRun();
  run_->open_dirs.clear();
  Scan(folder, folder, category);
}

void TProcessa::Scan(const std::string& root, const std::string& folder, DocumentCategory category) {
  platform::DirectoryReader dir;
  if (!dir.Open(folder).ok()) return;  // exists but cannot be listed: treated as empty

  const platform::FileIdentity& self = dir.identity();
  for (const auto& [dev, ino] : run_->open_dirs) {
    if (dev == self.dev && ino == self.ino) return;  // a loop back up the path
  }
  run_->open_dirs.emplace_back(self.dev, self.ino);
  struct Pop {
    std::vector<std::pair<uint64_t, uint64_t>>& dirs;
    ~Pop() { dirs.pop_back(); }
  } pop{run_->open_dirs};

  platform::DirEntry entry;
  while (dir.Next(entry)) {
    if (stop_.stop_requested()) return;
    const std::string& name = entry.name;
    if (name.empty() || name[0] == '.') continue;
    std::string path = folder + "/" + name;

    bool is_dir = entry.kind == platform::FileKind::kDirectory;
    if (entry.kind == platform::FileKind::kSymlink || entry.kind == platform::FileKind::kUnknown) {
      is_dir = IsDirectory(path);
    }
    if (is_dir) {
      Scan(root, path, category);
      continue;
    }
    auto dot = name.rfind('.');
    if (dot == std::string::npos || name.compare(dot, std::string::npos, ".xml") != 0) continue;
    HandleFile(root, path, category);
  }
}

void TProcessa::HandleFile(const std::string& root, const std::string& path, DocumentCategory category) {
  // A file seen before with the same identity is neither read, parsed nor
  // hashed again.
  platform::FileInfo info;
  bool have_identity = platform::GetFileInfo(path, info).ok() && info.kind == platform::FileKind::kRegular;
  std::optional<Fingerprint> known;
  if (have_identity) known = run_->cache->Lookup(path, info.identity);
  if (known) {
    ++stats_.cache_hits;
  } else {
    ++stats_.files_checked;
    int64_t checked_at = WallClockNs();
    Fingerprint fp;
    fp.valid_xml = IsValidXML(path);
    if (fp.valid_xml) fp.sha1 = GetFileDigest(path);
    if (have_identity) run_->cache->Record(path, info.identity, fp, checked_at);
    known = fp;
  }
  if (!known->valid_xml) {
    LogErro(kClasseScan, "ARQUIVO: " + OneLine(path) + " XML INVÁLIDO.");
    return;
  }
  std::string hash = DigestHex(known->sha1);
  if (run_->reg.AlreadySent(hash, category)) return;
  std::string url = config_.base_url + std::string(UploadRoutes.at(static_cast<size_t>(category)));
  if (!run_->client) run_->client = std::make_unique<TUploadClient>(config_.tuning.upload, stop_);
  if (run_->client->UploadXML(url, config_.upload_key, path, UploadFileName(root, path))) {
    ++stats_.uploads;
    run_->reg.Record(hash, category);
    LogInfo(kClasseScan, "ARQUIVO: " + OneLine(path) + " ENVIADO.");
  }
}

}  // namespace sz
