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

std::string ScreenDateTime(std::time_t moment) {
  std::tm local = platform::LocalTime(moment);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, "%x %X", &local);
  return std::string(buf, n);
}
std::string ScreenTime() { return FormatNow("%X"); }

// The directories on the path from the configured folder down to the one being
// listed, by device and inode: a directory met again (a link loop) is not
// entered a second time.
struct TProcessa::RunState {
  explicit RunState(const RunConfig& config)
      : reg(config.database, {config.tuning.register_busy_timeout_ms, config.tuning.register_connect_timeout_ms,
                               config.tuning.register_stall_timeout_ms}) {}
  std::vector<std::pair<uint64_t, uint64_t>> open_dirs;
  RunRegister reg;
  std::unique_ptr<UploadClient> client;  // made at the first upload
  std::unique_ptr<FingerprintCache> cache;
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
    : observer_(observer),
      config_(std::move(config)),
      stop_(std::move(stop)),
      memory_(config_.memory ? config_.memory : std::make_shared<SyncMemory>()) {}
TProcessa::~TProcessa() = default;

void TProcessa::BeginRun() {
  run_ = std::make_unique<RunState>(config_);
  run_->cache = std::make_unique<FingerprintCache>(FingerprintCachePath(),
                                                    config_.tuning.timestamp_granularity_ns);
  LogCacheProblem(run_->cache->problem(), !run_->cache->missing());
}

void TProcessa::ShowError(const std::string& text) {
  observer_.AppendLine("Ocorreu um erro: " + OneLine(text));
  observer_.AppendLine(ScreenDate() + " - " + ScreenTime());
  observer_.AppendLine("");
}

// Problems with the program's own files, shown before the folders: a log
// folder that cannot be made (the run goes on without log lines) and a
// settings file that exists but cannot be read (it reads as empty, so every
// folder would only be reported as not configured).
void TProcessa::ReportLocalProblems() {
  auto local_problem = [this](const std::string& text) {
    had_errors_ = true;
    summary_.local_problem = true;
    ShowError(text);
  };
  try {
    TLog::GetInstance();
  } catch (const std::exception& e) {
    local_problem(e.what());
  }
  if (!config_.settings_problem.empty()) {
    LogErro("TProcessa.Execute", "ERRO: " + OneLine(config_.settings_problem));
    local_problem(config_.settings_problem);
  }
}

void TProcessa::Execute() {
  had_errors_ = false;
  unconfigured_ = 0;
  stats_ = {};
  summary_ = {};
  memory_->BeginRun();
  observer_.SyncStarted();
  ReportLocalProblems();
  BeginRun();
  for (const RunFolder& folder : config_.folders) {
    if (stop_.stop_requested()) break;
    ProcessaPasta(folder.path, folder.category);
  }
  // What was learnt before a stop is kept too.
  if (!run_->cache->Save()) LogCacheProblem(run_->cache->problem(), true);
  stats_.register_statements = run_->reg.Statements();
  run_.reset();
  ReportUnconfigured();
  // A run that did not see every folder through does not know which faults
  // went away, so it forgets none.
  memory_->EndRun(summary_.failed_folders == 0 && !had_errors_ && !stop_.stop_requested());
  ReportSummary();
}

// Folders left empty in the settings are not an error: the run says once
// per program start how many there are, and never logs them as missing.
void TProcessa::ReportUnconfigured() {
  if (unconfigured_ == 0 || !memory_->FirstUnconfiguredNotice()) return;
  const std::string count = std::to_string(unconfigured_) + " de " + std::to_string(kWatchedFolders.size());
  LogInfo("TProcessa.Execute", "PASTAS NÃO CONFIGURADAS: " + count);
  observer_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - Pastas não configuradas: " + count + ".");
  observer_.AppendLine("");
}

void TProcessa::ReportSummary() {
  summary_.finished_at = std::time(nullptr);
  const std::string text = summary_.Text();
  if (summary_.Clean()) LogInfo("TProcessa.Execute", text);
  else LogErro("TProcessa.Execute", text);
  observer_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - " + text);
  observer_.AppendLine("");
}

void TProcessa::ProcessaPasta(const std::string& folder, DocumentCategory category) {
  if (folder.empty()) {
    ++unconfigured_;
    return;
  }
  try {
    LogInfo(kClasseProcessa, "PROCESSANDO :" + folder);
    if (IsDirectory(folder)) {
      LogInfo(kClasseProcessa, "PASTA: " + folder);
      ListFilesFolder(folder, category);
      if (stop_.stop_requested()) return;  // the folder was not finished
      observer_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - Processando Pasta: " + OneLine(folder));
      observer_.AppendLine("");
    } else {
      ++summary_.failed_folders;
      LogErro(kClasseProcessa, "PASTA: " + OneLine(folder) + " - NÃO EXISTE.");
      observer_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - Caminho Inválido ou não Configurado: " +
                           OneLine(folder));
      observer_.AppendLine("");
    }
  } catch (const std::exception& e) {
    if (stop_.stop_requested()) {
      // The program is closing: an upload cut short is no fault of the
      // folder's; the document is offered again at the next start.
      LogInfo(kClasseProcessa, "INTERROMPIDO: " + OneLine(e.what()));
      return;
    }
    had_errors_ = true;
    ++summary_.failed_folders;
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
    XmlCheck check = CheckXML(path);
    fp.valid_xml = check.valid;
    if (fp.valid_xml) fp.sha1 = GetFileDigest(path);
    if (have_identity) run_->cache->Record(path, info.identity, fp, checked_at);
    if (!fp.valid_xml) {
      ReportInvalid(path, false, check.error);
      return;
    }
    known = fp;
  }
  if (!known->valid_xml) {
    ReportInvalid(path, true, {});
    return;
  }
  memory_->Loadable(path);
  std::string hash = DigestHex(known->sha1);
  // Not delivered, and held by this agent from here until recorded or given
  // up; a document another machine is delivering right now waits for the
  // next run.
  switch (run_->reg.Claim(hash, category)) {
    case ClaimResult::kSent:
      ++summary_.already_sent;
      return;
    case ClaimResult::kBusy:
      ++summary_.left_to_other_agent;
      return;
    case ClaimResult::kClaimed:
      break;
  }
  struct ReleaseClaim {
    RunRegister& reg;
    ~ReleaseClaim() { reg.Release(); }
  } release{run_->reg};
  const std::string_view route = UploadRoutes.at(static_cast<size_t>(category));
  std::string url = config_.base_url + std::string(route);
  if (!run_->client) run_->client = std::make_unique<UploadClient>(config_.tuning.upload, stop_);
  const UploadResult result = run_->client->Upload(url, config_.upload_key, path, UploadFileName(root, path));
  if (!result.accepted) {
    ReportRefusal(path, category, hash, result);
    return;
  }
  ++stats_.uploads;
  run_->reg.Record(hash, category);
  ++summary_.sent;
  memory_->Accepted(std::string(route), path);
  LogInfo(kClasseScan, "ARQUIVO: " + OneLine(path) + " ENVIADO.");
}

// A file that is not loadable XML is counted at every run and logged once per
// program start with the parser's first error (again if the error changes).
// A file the cache already knows as invalid is parsed again only when its
// error has yet to be reported.
void TProcessa::ReportInvalid(const std::string& path, bool from_cache, const std::string& error) {
  ++summary_.invalid_xml;
  std::string reason = error;
  if (from_cache) {
    if (memory_->KnownXmlError(path)) return;
    reason = CheckXML(path).error;
  }
  if (!memory_->NewXmlError(path, reason)) return;
  LogErro(kClasseScan, "ARQUIVO: " + OneLine(path) + " XML INVÁLIDO. " + OneLine(reason));
}

// A refusal is counted at every run; the log and the screen get it once per
// program start, and again when the document or the portal's answer changes.
void TProcessa::ReportRefusal(const std::string& path, DocumentCategory category, const std::string& hash,
                              const UploadResult& result) {
  ++summary_.refused;
  const std::string answer = result.answer.empty() ? "(resposta vazia)" : result.answer;
  const std::string status = "HTTP " + std::to_string(result.http_status);
  const std::string route(UploadRoutes.at(static_cast<size_t>(category)));
  if (!memory_->NewRefusal(route, path, hash + '\n' + status + '\n' + answer)) return;
  LogErro(kClasseScan, "ARQUIVO: " + OneLine(path) + " RECUSADO: " + status + " - " + answer);
  observer_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - Recusado pelo portal: " + OneLine(path) + " (" +
                       status + ": " + answer + ")");
}

}  // namespace sz
