#include "sync/processa.h"

#include <algorithm>
#include <array>
#include <exception>
#include <deque>
#include <map>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/errors.h"
#include "config/log.h"
#include "config/paths.h"
#include "platform/platform.h"
#include "sync/fingerprint_cache.h"
#include "sync/register.h"
#include "sync/upload.h"
#include "sync/upload_pool.h"

namespace sz {
namespace {

constexpr std::string_view kClasseProcessa = "TProcessa.ProcessaPasta";
constexpr std::string_view kClasseScan = "TForm1.ListFilesFolder";

// The longest an accepted document's answer waits for the next upload start
// before it is recorded anyway, between two entries of the walk: a run killed
// after that does not send it again.
constexpr std::chrono::milliseconds kAnswerWait{100};

std::string FormatNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local = platform::LocalTime(now);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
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

// What one run keeps between documents.
struct TProcessa::RunState {
  explicit RunState(const RunConfig& config)
      : reg(config.database, {config.tuning.register_busy_timeout_ms, config.tuning.register_connect_timeout_ms,
                               config.tuning.register_stall_timeout_ms}) {}
  struct DirKey {
    uint64_t dev, ino;
    bool operator==(const DirKey&) const = default;
  };
  struct DirKeyHash {
    size_t operator()(const DirKey& k) const { return std::hash<uint64_t>()(k.dev * 0x9E3779B97F4A7C15ULL ^ k.ino); }
  };
  // The folders of the configured folder walked so far, by device and
  // inode: each is entered once, whatever path (link, loop, fan-out) leads
  // to it.
  std::unordered_set<DirKey, DirKeyHash> visited;
  // The configured folder with every link resolved: links are followed only
  // to targets inside it.
  std::string root_real;
  RunRegister reg;
  std::unique_ptr<UploadClient> client;  // made at the first upload
  std::unique_ptr<FingerprintCache> cache;
  // Uploads that may be in flight at once: the configured number, or one
  // when the register holds one document at a time.
  size_t slots = 1;
  // With more than one slot: the transfers (made at the first upload), what
  // each one in flight is about, and the first failure that ends the folder
  // (met while its uploads finish).
  std::unique_ptr<UploadPool> pool;
  std::map<uint64_t, InFlight> in_flight;
  // Answers the pool handed back whose recording waits until the next
  // upload has started, so that a slot does not sit idle through the
  // register's synced commit, but never longer than kAnswerWait while the
  // walk goes on. Each is still in `in_flight` until it is dealt with.
  std::deque<UploadDone> answered;
  uint64_t next_upload = 0;
  std::exception_ptr folder_end;
  // Exchanges that failed one after another in one way (connection lost, or
  // a time limit) since the portal last answered: the contents (route and
  // fingerprint) they carried, and the documents put to wait meanwhile.
  struct FailStreak {
    ErrorKind way = ErrorKind::kOther;
    std::set<std::string> contents;
    std::vector<std::pair<std::string, std::string>> waiting;  // route, path
  } streak;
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

// The cache must never fail a run, not even through its log line.
void LogCacheProblem(const std::string& problem, bool is_error) {
  if (problem.empty()) return;
  if (is_error) LogErro("TProcessa.Execute", "CACHE: " + OneLine(problem));
  else LogInfo("TProcessa.Execute", "CACHE: " + OneLine(problem));
}

bool IsXmlName(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".xml") == 0;
}

// The extension of a name that would be a document's but for its case
// (".XML", ".Xml"...), or "".
std::string XmlExtensionInOtherCase(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot != 4) return "";
  std::string ext = name.substr(dot);
  for (size_t i = 1; i < 4; ++i) {
    if ((ext[i] | 0x20) != ".xml"[i]) return "";
  }
  return ext == ".xml" ? "" : ext;
}

// `path` is `root` or lies below it (both absolute, without links, as
// CanonicalPath gives them: a root such as "/" or "C:/" ends with "/").
bool Inside(const std::string& path, const std::string& root) {
  if (root.ends_with('/')) return path.starts_with(root) || path + '/' == root;
  return path == root ||
         (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

bool TooLong(const platform::Status& s) { return s.code == std::errc::filename_too_long; }

// The file or folder went away since it was listed (removed, moved, or a
// folder on its path replaced): nothing is there to deliver.
bool Gone(const platform::Status& s) { return s.not_found() || s.code == std::errc::not_a_directory; }

// Why something could not be read, as the user is told.
std::string ReadFailure(const platform::Status& s) {
  if (s.code == std::errc::permission_denied || s.code == std::errc::operation_not_permitted) {
    return "sem permissão de leitura";
  }
  if (TooLong(s)) return "caminho mais longo que o limite do sistema";
  return s.code.message();
}

// Whether the folder of `path` (joined with "/") still lists its name.
bool StillListed(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string name = path.substr(slash + 1);
  platform::DirectoryReader folder;
  if (!folder.Open(path.substr(0, slash)).ok()) return false;
  for (platform::DirEntry entry; folder.Next(entry);) {
    if (entry.name == name) return true;
  }
  return false;
}

// The title of an answer that is a web page (HTML), "" when it has none;
// nothing when the answer is no page.
std::optional<std::string> WebPageTitle(const std::string& answer) {
  std::string lower = answer;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t start = lower.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || lower.compare(start, 1, "<") != 0) return std::nullopt;
  if (lower.find("<html") == std::string::npos && lower.find("<!doctype html") == std::string::npos &&
      lower.find("<head") == std::string::npos && lower.find("<title") == std::string::npos) {
    return std::nullopt;
  }
  const size_t open = lower.find("<title");
  const size_t text = open == std::string::npos ? open : lower.find('>', open);
  if (text == std::string::npos) return std::string();
  const size_t close = lower.find("</title", text);
  std::string title = answer.substr(text + 1, close == std::string::npos ? std::string::npos : close - text - 1);
  const size_t first = title.find_first_not_of(" \t\r\n");
  const size_t last = title.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : title.substr(first, last - first + 1);
}

std::string TooLongMessage(std::string_view what, const std::string& path) {
  return std::string(what) + OneLine(path) + " - CAMINHO MAIS LONGO QUE O LIMITE DO SISTEMA (" +
         std::to_string(path.size()) + " bytes); NÃO PROCESSADO.";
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
  run_->slots = run_->reg.HoldsOneDocumentAtATime() ? 1 : std::max<size_t>(config_.uploads, 1);
  run_->cache = std::make_unique<FingerprintCache>(FingerprintCachePath(),
                                                    config_.tuning.timestamp_granularity_ns);
  LogCacheProblem(run_->cache->problem(), !run_->cache->missing());
  // Files of a tree not walked in this run keep what was learnt of them.
  if (LooksAtChangesOnly(config_)) run_->cache->KeepUnseen();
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
    NoteProblem(ProblemKind::kLocal, "", text);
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

// Without a watched folder or without the portal's URL nothing can be
// delivered: the run says what is missing (once per program start, on screen
// and in the log), walks no folder, and is not clean, so that a scheduled
// `--once` does not report success. A settings file that could not be read
// was reported already.
bool TProcessa::ReportMissingSetup() {
  if (!config_.settings_problem.empty()) return true;
  const bool no_folder = std::all_of(config_.folders.begin(), config_.folders.end(),
                                     [](const RunFolder& f) { return f.path.empty(); });
  const bool no_url = config_.base_url.empty();
  if (!no_folder && !no_url) return true;
  had_errors_ = true;
  summary_.local_problem = true;
  auto say = [this](const std::string& text) {
    if (!memory_->FirstNotice(text)) return;
    LogErro("TProcessa.Execute", "ERRO: " + text);
    ShowError(text);
  };
  if (no_folder) {
    say("Nenhuma pasta configurada: nada será enviado. Escolha as pastas e clique em \"Gravar Config.\" "
        "(seção [DATA] do arquivo de configuração).");
  }
  if (no_url) {
    say("URL do portal não configurada: nada será enviado. Informe a URL e clique em \"Gravar Config.\" "
        "(chave Url da seção [WEBSERVICE] do arquivo de configuração).");
  }
  return false;
}

void TProcessa::Execute() {
  had_errors_ = false;
  unconfigured_ = 0;
  unreadable_folders_ = 0;
  stats_ = {};
  summary_ = {};
  memory_->BeginRun();
  observer_.SyncStarted();
  platform::FileIdentityLock run_lock;
  if (!TakeRunLock(run_lock)) {
    memory_->EndRun(false);
    return;
  }
  ReportLocalProblems();
  const bool can_deliver = ReportMissingSetup();
  BeginRun();
  for (const RunFolder& folder : config_.folders) {
    if (!can_deliver || stop_.stop_requested()) break;
    changed_ = folder.changed ? &*folder.changed : nullptr;  // see ScanChanged
    ProcessaPasta(folder.path, folder.category);
  }
  changed_ = nullptr;
  summary_.folders_walked = !stop_.stop_requested();
  // What was learnt before a stop is kept too.
  if (!run_->cache->Save()) LogCacheProblem(run_->cache->problem(), true);
  stats_.register_statements = run_->reg.Statements();
  if (run_->reg.Unprotected()) {
    const std::string notice = "REGISTRO: CONEXÃO SEM PROTEÇÃO (CONEXAO_SEM_PROTECAO=1): A SENHA E OS DADOS DO "
                               "REGISTRO TRAFEGAM SEM TLS.";
    if (memory_->FirstNotice(notice)) LogInfo("TProcessa.Execute", notice);
  }
  run_.reset();
  ReportUnconfigured();
  // A run that did not see every folder through does not know which faults
  // went away, so it forgets none. A folder that cannot be read is seen
  // through as far as it goes: what lies behind it is forgotten, and said
  // again once it can be read.
  memory_->EndRun(summary_.failed_folders == unreadable_folders_ && !had_errors_ && !stop_.stop_requested() &&
                  !LooksAtChangesOnly(config_));
  ReportSummary();
}

// Two copies of the program (two sessions of one user, two users of the
// program's group, two installations sharing one register through a link,
// the window and a cron job) never deliver from one SQLite register at once:
// a run holds an exclusive lock on the register's file itself for its whole
// length (RunLockFile says why the file itself). A server register holds
// each document itself while it is being delivered.
//
// A run that finds the lock held is skipped with one screen line; the next
// timer tries again. When this installation's runs have all been skipped
// for kLockWaitProblem (the first skip of the streak is kept in a file, so
// that `--once` from cron sees it too), the run says who holds the lock, as
// far as the system tells, and counts as a problem. A run that cannot take
// the lock at all (the register is missing, cannot be opened for writing or
// locked) fails closed: it delivers nothing, says so on screen and in the LOG
// once per program start, and counts as a problem every time.
bool TProcessa::TakeRunLock(platform::FileIdentityLock& lock) {
  const std::string file = RunLockFile(config_.database);
  if (file.empty()) return true;
  platform::Status status;
  switch (lock.TryAcquire(file, &status)) {
    case platform::FileIdentityLock::Result::kAcquired:
      platform::RemoveFile(LockWaitFile());
      return true;
    case platform::FileIdentityLock::Result::kHeldElsewhere:
      SkipHeldRun(file);
      return false;
    case platform::FileIdentityLock::Result::kUnavailable:
      break;
  }
  const std::string text = "Não foi possível travar o registro para esta rodada; nada foi enviado: " +
                           status.message();
  had_errors_ = true;
  summary_.local_problem = true;
  NoteProblem(ProblemKind::kRegister, "", text);
  if (memory_->FirstNotice(text)) {
    LogErro("TProcessa.Execute", "ERRO: " + OneLine(text));
    ShowError(text);
  }
  return false;
}

// The file beside the settings that keeps when this installation's runs
// began to find the register locked.
std::string TProcessa::LockWaitFile() {
  const std::string ini = SettingsFilePath();
  return ini.substr(0, ini.size() - 4) + ".lockwait";
}

void TProcessa::SkipHeldRun(const std::string& file) {
  // "<first skip> <last skip>", seconds since the epoch. A streak whose last
  // skip is more than a day old is over (the copy that held the register may
  // belong to another installation, which never clears this file).
  constexpr std::time_t kStreakGap = 25 * 3600;
  const std::time_t now = std::time(nullptr);
  std::time_t since = now;
  std::string kept;
  if (platform::ReadRegularFile(LockWaitFile(), kept).ok()) {
    long long first = 0, last = 0;
    char extra = 0;
    if (std::sscanf(kept.c_str(), "%lld %lld %c", &first, &last, &extra) == 2 && first <= last && last <= now &&
        now - last <= kStreakGap) {
      since = static_cast<std::time_t>(first);
    }
  }
  platform::WriteFileAtomically(LockWaitFile(), std::to_string(since) + " " + std::to_string(now),
                                platform::NewFileAccess::kPrivate);
  std::string text = "Outra cópia do programa está enviando com este registro (" + file + ")";
  if (now - since >= kLockWaitProblem.count()) {
    std::string holder = platform::FileIdentityLock::Holder(file);
    if (holder.empty()) holder = "quem, o sistema não informa";
    text += " desde " + ScreenDateTime(since) + ", travado por " + holder;
    had_errors_ = true;
    summary_.local_problem = true;
    NoticeOnce("TProcessa.Execute", "REGISTRO TRAVADO HÁ MAIS DE " +
                                        std::to_string(kLockWaitProblem.count() / 60) + " MINUTOS: " +
                                        OneLine(text) + "; NADA É ENVIADO ATÉ QUE SEJA LIBERADO.");
  } else {
    LogInfo("TProcessa.Execute", OneLine(text + "; esta rodada foi pulada."));
  }
  observer_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - " + OneLine(text + "; esta rodada foi pulada."));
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
    LogInfo(kClasseProcessa, "PROCESSANDO :" + OneLine(folder));
    if (folder.find('\0') != std::string::npos) {
      // The system would take the path only up to that byte: another folder.
      ++summary_.failed_folders;
      NoteProblem(ProblemKind::kFolder, folder, "o caminho contém um byte nulo");
      NoticeOnce(kClasseProcessa,
                 "PASTA: " + OneLine(folder) + " - O CAMINHO CONTÉM UM BYTE NULO (\\0); PASTA NÃO PROCESSADA.");
      observer_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - Caminho Inválido ou não Configurado: " +
                           OneLine(folder));
      observer_.AppendLine("");
      return;
    }
    platform::FileInfo info;
    const platform::Status s = platform::GetFileInfo(folder, info);
    if (!s.ok() && !Gone(s)) {
      // There, but this user may not look (a folder on its path refuses him).
      ReportUnreadableFolder(folder, s);
    } else if (s.ok() && info.kind == platform::FileKind::kDirectory) {
      LogInfo(kClasseProcessa, "PASTA: " + OneLine(folder));
      const bool listed = ListFilesFolder(folder, category);
      if (stop_.stop_requested()) return;  // the folder was not finished
      if (!listed) return;                 // said as a folder that cannot be read
      observer_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - Processando Pasta: " + OneLine(folder));
      observer_.AppendLine("");
    } else {
      ++summary_.failed_folders;
      NoteProblem(ProblemKind::kFolder, folder, "a pasta não existe");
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
    // The portal and the register are one problem whichever folder meets them.
    const auto* error = dynamic_cast<const Error*>(&e);
    const ErrorKind kind = error ? error->kind() : ErrorKind::kOther;
    if (kind == ErrorKind::kPortalUnreachable) {
      NoteProblem(ProblemKind::kPortalUnreachable, "", e.what());
    } else if (kind == ErrorKind::kRegister || kind == ErrorKind::kRegisterUnreachable ||
               kind == ErrorKind::kRegisterCannotRecord) {
      NoteProblem(ProblemKind::kRegister, "", e.what());
    } else {
      NoteProblem(ProblemKind::kFolder, folder, e.what());
    }
    // A register that cannot take rows stays so from run to run: said once
    // per program start, while every run counts the folders it stops.
    if (kind == ErrorKind::kRegisterCannotRecord && !memory_->FirstNotice(e.what())) return;
    LogErro(kClasseProcessa, std::string("ERRO: ") + OneLine(e.what()));
    ShowError(e.what());
  }
}

bool TProcessa::ListFilesFolder(const std::string& folder, DocumentCategory category) {
  if (!run_) BeginRun();
  run_->visited.clear();
  run_->root_real = platform::CanonicalPath(folder);
  // The folder ends when its walk is done or a failure ends it, and only
  // once the uploads it started have finished and those accepted are
  // recorded.
  bool listed = true;
  try {
    listed = changed_ ? ScanChanged(folder, *changed_, category) : Scan(folder, folder, category);
  } catch (...) {
    if (!run_->folder_end) run_->folder_end = std::current_exception();
  }
  RecordAnswers();
  while (run_->pool && run_->pool->Pending() > 0) UploadFinished(run_->pool->Next());
  if (std::exception_ptr end = std::exchange(run_->folder_end, nullptr)) std::rethrow_exception(end);
  return listed;
}

// A line about a state of the disk that every run would meet again (a link
// left aside, a document too large, a path too long): once per program start.
void TProcessa::NoticeOnce(std::string_view classe, const std::string& message) {
  if (memory_->FirstNotice(message)) LogErro(classe, message);
}

// Listed once per run, with the first detail met.
void TProcessa::NoteProblem(ProblemKind kind, const std::string& subject, const std::string& detail) {
  for (const RunProblem& p : summary_.problems) {
    if (p.kind == kind && p.subject == subject) return;
  }
  std::string line = detail;
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  }
  summary_.problems.push_back({kind, subject, std::move(line)});
}

// A folder (configured, or below one) that is there but cannot be listed:
// a folder with an error at every run, named on screen and in the log once
// per program start. The documents around it still go.
void TProcessa::ReportUnreadableFolder(const std::string& folder, const platform::Status& status) {
  ++summary_.failed_folders;
  ++unreadable_folders_;
  const std::string reason = ReadFailure(status);
  NoteProblem(ProblemKind::kFolder, folder, reason);
  const std::string message = TooLong(status) ? TooLongMessage("PASTA: ", folder)
                                              : "PASTA: " + OneLine(folder) + " - NÃO PODE SER LIDA (" + reason +
                                                    "); NÃO PROCESSADA.";
  if (!memory_->FirstNotice(message)) return;
  LogErro(kClasseScan, message);
  observer_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - Pasta ilegível: " + OneLine(folder) + " (" +
                       reason + ")");
  observer_.AppendLine("");
}

// A document that is there but cannot be read (no permission, a path the
// system cannot take, a fault of the disk): counted at every run, named in
// the log once per program start, and tried again at each run.
void TProcessa::ReportUnreadable(const std::string& path, const platform::Status& status) {
  ++summary_.unreadable;
  NoticeOnce(kClasseScan, TooLong(status) ? TooLongMessage("ARQUIVO: ", path)
                                          : "ARQUIVO: " + OneLine(path) + " - NÃO PODE SER LIDO (" +
                                                ReadFailure(status) + ").");
}

bool TProcessa::Scan(const std::string& root, const std::string& folder, DocumentCategory category) {
  platform::DirectoryReader dir;
  if (platform::Status s = dir.Open(folder); !s.ok()) {
    // A folder gone since its parent was listed is simply not there.
    if (folder == root || !Gone(s)) ReportUnreadableFolder(folder, s);
    return false;
  }
  const platform::FileIdentity& self = dir.identity();
  if (!run_->visited.insert({self.dev, self.ino}).second) return true;  // walked already in this run

  platform::DirEntry entry;
  while (dir.Next(entry)) {
    if (stop_.stop_requested()) return true;
    RecordDueAnswers();
    ScanEntry(root, folder, entry, category);
  }
  return true;
}

// One entry of a listed folder: a folder is walked, a link inside the root
// followed, a document handled.
void TProcessa::ScanEntry(const std::string& root, const std::string& folder, const platform::DirEntry& entry,
                          DocumentCategory category) {
  const std::string& name = entry.name;
  if (name.empty() || name[0] == '.') return;
  std::string path = folder + "/" + name;
  if (config_.tuning.on_walk_entry) config_.tuning.on_walk_entry(path);
  platform::FileKind kind = entry.kind;
  // What is opened: the entry itself, or the target of a link inside the
  // configured folder.
  std::string open_path = path;

  if (kind == platform::FileKind::kSymlink || kind == platform::FileKind::kUnknown) {
    platform::FileInfo target;
    platform::Status s = platform::GetFileInfo(path, target);
    if (!s.ok()) {
      if (IsXmlName(name) && !Gone(s)) ReportUnreadable(path, s);
      else if (TooLong(s)) NoticeOnce(kClasseScan, TooLongMessage("ARQUIVO: ", path));
      else if (IsXmlName(name)) ReportInvalid(path, false, s.message());  // a link to nothing
      return;
    }
    if (kind == platform::FileKind::kSymlink) {
      std::string real = platform::CanonicalPath(path);
      if (real.empty() || run_->root_real.empty() || !Inside(real, run_->root_real)) {
        // Said only for links that would have mattered: to a folder, or
        // named as a document.
        if (target.kind == platform::FileKind::kDirectory || IsXmlName(name)) {
          NoticeOnce(kClasseScan, "LINK IGNORADO: " + OneLine(path) + " -> " + OneLine(real) +
                                      " (fora da pasta " + OneLine(root) + ")");
        }
        return;
      }
      open_path = std::move(real);
    }
    kind = target.kind;
  }

  if (kind == platform::FileKind::kDirectory) {
    Scan(root, path, category);
    return;
  }
  if (!IsXmlName(name)) {
    // Only ".xml" names are documents; the same name in another case is
    // left aside too, but said, since a system that ignores case in names
    // shows the user no difference.
    if (const std::string ext = XmlExtensionInOtherCase(name); !ext.empty()) {
      NoticeOnce(kClasseScan, "ARQUIVO: " + OneLine(path) + " - IGNORADO: extensão " + OneLine(ext) +
                                  " em maiúsculas (só arquivos terminados em .xml são enviados).");
    }
    return;
  }
  HandleFile(root, path, open_path, kind, category);
}

void TProcessa::HandleFile(const std::string& root, const std::string& path, const std::string& open_path,
                           platform::FileKind kind, DocumentCategory category) {
  // Only regular files are ever opened: a FIFO or a device named ".xml" is
  // not a document.
  platform::FileInfo info;
  if (kind == platform::FileKind::kRegular) {
    platform::Status s = platform::GetFileInfo(open_path, info);
    if (!s.ok()) {
      // Still listed by its folder but not reachable by its name (a name
      // the system will not take): no document was read, so it is no
      // invalid XML; said once per program start, counted as unreadable.
      if (s.not_found() && StillListed(path)) {
        ++summary_.unreadable;
        return NoticeOnce(kClasseScan, "ARQUIVO: " + OneLine(path) + " - LISTADO NA PASTA MAS NÃO PODE SER ABERTO (" +
                                           OneLine(s.message()) + "); NÃO PROCESSADO.");
      }
      if (Gone(s)) return;  // removed or moved since the listing: nothing to deliver
      return ReportUnreadable(path, s);
    }
  }
  if (info.kind != platform::FileKind::kRegular) return ReportInvalid(path, false, "não é um arquivo comum");

  const uint64_t limit = config_.max_document_bytes;
  auto too_large = [&](uint64_t size) {
    ++summary_.too_large;
    NoticeOnce(kClasseScan, "ARQUIVO: " + OneLine(path) + " - " + std::to_string(size) +
                                " bytes, MAIOR QUE O LIMITE DE " + std::to_string(limit >> 20) +
                                " MiB; NÃO ENVIADO.");
  };
  if (info.identity.size > limit) return too_large(info.identity.size);

  const std::string route(UploadRoutes.at(static_cast<size_t>(category)));
  if (!memory_->RetryDue(route, path, info.identity, std::chrono::milliseconds(config_.tuning.retry_cap_ms))) {
    ++summary_.waiting_retry;
    return;  // its own exchange failed lately: it waits its turn
  }

  // The document's bytes, read once: what is checked and hashed is what is
  // sent. The identity kept in the cache is the one of the very file read.
  std::string content;
  platform::FileIdentity read_identity;
  auto read = [&]() -> platform::Status {
    WaitForRoom(info.identity.size);
    platform::ReadOptions options;
    options.max_bytes = limit;
    options.follow_links = false;  // a link swapped in since the listing is not followed
    options.identity = &read_identity;
    return platform::ReadRegularFile(open_path, content, options);
  };
  XmlCheck check;
  auto fingerprint = [&](int64_t checked_at) {
    ++stats_.files_checked;
    Fingerprint fp;
    check = CheckXMLContent(content, path);
    fp.valid_xml = check.valid;
    if (fp.valid_xml) fp.sha1 = DigestOf(content);
    run_->cache->Record(path, read_identity, fp, checked_at);
    return fp;
  };

  // A file seen before with the same identity is neither read, parsed nor
  // hashed again, unless it must be sent.
  std::optional<Fingerprint> known = run_->cache->Lookup(path, info.identity);
  bool from_cache = known.has_value();
  if (from_cache) {
    ++stats_.cache_hits;
  } else {
    int64_t checked_at = WallClockNs();
    platform::Status s = read();
    if (s.code == platform::Errc::kTooLarge) return too_large(read_identity.size);
    if (s.in_use()) {
      // Still being written by the program that makes it (Windows refuses
      // a reader that allows no writers): not judged, not cached, read again
      // at the next run; until then not delivered, so counted as unreadable
      // and said at each run it is met.
      ++summary_.unreadable;
      LogErro(kClasseScan, "ARQUIVO: " + OneLine(path) + " EM USO POR OUTRO PROGRAMA; LIDO NA PRÓXIMA RODADA.");
      return;
    }
    if (Gone(s)) return;  // removed or moved since the listing
    if (s.code == platform::Errc::kNotRegularFile || s.code == std::errc::is_a_directory ||
        s.code == std::errc::too_many_symbolic_link_levels) {
      return ReportInvalid(path, false, s.message());  // something else put in its place: not a document
    }
    if (!s.ok()) return ReportUnreadable(path, s);
    known = fingerprint(checked_at);
  }
  if (!known->valid_xml) return ReportInvalid(path, from_cache, check.error);
  memory_->Loadable(path);
  std::string hash = DigestHex(known->sha1);
  // Not delivered, and held by this agent from here until recorded or given
  // up; a document another machine is delivering right now waits for the
  // next run.
  auto claim = [&]() {
    // The same content met again (a copy, a link) while its upload is in
    // flight: its answer decides, as if the uploads went one by one.
    WaitForSame(hash, category);
    switch (run_->reg.Claim(hash, category)) {
      case ClaimResult::kSent:
        ++summary_.already_sent;
        memory_->RetrySucceeded(route, path);
        return false;
      case ClaimResult::kBusy:
        ++summary_.left_to_other_agent;
        return false;
      case ClaimResult::kClaimed:
        break;
    }
    return true;
  };
  if (!claim()) return;
  struct ReleaseClaim {
    RunRegister& reg;
    ~ReleaseClaim() { reg.Release(); }
  } release{run_->reg};
  // With several slots the register holds nothing between Claim and Record
  // (see BeginRun), so the document may leave this scope in flight.

  if (from_cache) {
    int64_t checked_at = WallClockNs();
    platform::Status s = read();
    if (s.code == platform::Errc::kTooLarge) return too_large(read_identity.size);
    if (!s.ok()) return DocumentFailed(path, category, info.identity, s.message());
    if (DigestOf(content) != known->sha1) {
      // Changed since it was fingerprinted: what is sent is checked anew
      // (a new Claim gives up the old content's hold).
      known = fingerprint(checked_at);
      if (!known->valid_xml) return ReportInvalid(path, false, check.error);
      hash = DigestHex(known->sha1);
      if (!claim()) return;
    }
  }

  std::string url = config_.base_url + route;
  InFlight doc{path, category, info.identity, hash};
  if (run_->slots > 1) return StartUpload(std::move(doc), std::move(url), std::move(content), UploadFileName(root, path));
  UploadResult result;
  try {
    if (!run_->client) run_->client = std::make_unique<UploadClient>(config_.tuning.upload, stop_);
    result = run_->client->UploadContent(url, config_.upload_key, content, UploadFileName(root, path));
  } catch (const Error& e) {
    // The portal out of reach: nothing of this folder can go now. A stop
    // request ends the folder too.
    if (!e.portal_exchange() || stop_.stop_requested()) throw;
    return ExchangeFailed(doc, e);
  }
  Answered(doc, result);
}

// What the portal said about a document, on the worker's thread: a refusal
// is reported, an acceptance recorded (one committed statement).
void TProcessa::Answered(const InFlight& doc, const UploadResult& result) {
  const std::string route(UploadRoutes.at(static_cast<size_t>(doc.category)));
  memory_->RetrySucceeded(route, doc.path);
  run_->streak = {};  // the portal answers
  if (!result.accepted) {
    ReportRefusal(doc.path, doc.category, doc.hash, result);
    return;
  }
  ++stats_.uploads;
  run_->reg.Record(doc.hash, doc.category);
  ++summary_.sent;
  memory_->Accepted(route, doc.path);
  LogInfo(kClasseScan, "ARQUIVO: " + OneLine(doc.path) + " ENVIADO.");
}

// Hands the document to a free slot, waiting for one. Transfers that failed
// meanwhile are dealt with first: a failure that ends the folder ends it
// here, and this document is not started. The portal's answers wait until
// the new upload is under way, and one of them is then recorded, so that
// the commits go on while the slots are busy.
void TProcessa::StartUpload(InFlight doc, std::string url, std::string content, std::string filename) {
  if (!run_->pool) run_->pool = std::make_unique<UploadPool>(run_->slots, config_.tuning.upload, stop_);
  UploadPool& pool = *run_->pool;
  while (auto done = pool.TryNext()) TakeAnswer(std::move(*done));
  while (!run_->folder_end && pool.Pending() >= pool.Slots()) TakeAnswer(pool.Next());
  if (run_->folder_end) std::rethrow_exception(run_->folder_end);
  if (stop_.stop_requested()) return;  // offered again at the next start
  const uint64_t id = ++run_->next_upload;
  run_->in_flight.emplace(id, std::move(doc));
  pool.Start({id, std::move(url), config_.upload_key, std::move(content), std::move(filename)});
  RecordOneAnswer();
}

// A transfer that failed is dealt with at once; an answer waits in
// `answered` (see RunState).
void TProcessa::TakeAnswer(UploadDone done) {
  if (done.error) {
    UploadFinished(std::move(done));
  } else {
    run_->answered.push_back(std::move(done));
  }
}

// Before a document is read: the bodies in flight must leave room for it
// under the cap (one larger than the cap waits until nothing else is in
// flight). No upload starts before the room is made, so the answers that
// come meanwhile are recorded as they come.
void TProcessa::WaitForRoom(uint64_t size) {
  if (!run_ || !run_->pool) return;
  UploadPool& pool = *run_->pool;
  const uint64_t cap = config_.tuning.body_bytes_in_flight;
  while (pool.Pending() > 0 && pool.BodyBytes() + size > cap) {
    RecordAnswers();
    UploadFinished(pool.Next());
  }
}

// Between two entries of the walk: the answers that came back are taken,
// and those that have waited kAnswerWait for an upload start are recorded
// now, so that an accepted document reaches the register within a fraction
// of a second however long the rest of the walk takes.
void TProcessa::RecordDueAnswers() {
  if (!run_ || !run_->pool) return;
  while (auto done = run_->pool->TryNext()) TakeAnswer(std::move(*done));
  if (run_->answered.empty()) return;
  const auto due = std::chrono::steady_clock::now() - kAnswerWait;
  while (!run_->answered.empty() && run_->answered.front().finished <= due) RecordOneAnswer();
}

// Records (or reports) the oldest answer still waiting; false when none was.
bool TProcessa::RecordOneAnswer() {
  if (run_->answered.empty()) return false;
  UploadDone done = std::move(run_->answered.front());
  run_->answered.pop_front();
  UploadFinished(std::move(done));
  return true;
}

// Records (or reports) every answer still waiting.
void TProcessa::RecordAnswers() {
  while (RecordOneAnswer()) {
  }
}

// Deals with answers until no upload of this content on this route is in
// flight or waiting to be recorded.
void TProcessa::WaitForSame(const std::string& hash, DocumentCategory category) {
  auto same = [&] {
    for (const auto& [id, doc] : run_->in_flight) {
      if (doc.category == category && doc.hash == hash) return true;
    }
    return false;
  };
  while (same()) {
    if (!run_->answered.empty()) {
      RecordAnswers();
    } else if (run_->pool && run_->pool->Pending() > 0) {
      UploadFinished(run_->pool->Next());
    } else {
      break;
    }
  }
}

// One transfer ended. A failure of the document's own exchange is that
// document's alone; the portal out of reach, a stop request or a failure of
// the register ends the folder once its other uploads have finished.
void TProcessa::UploadFinished(UploadDone done) {
  auto node = run_->in_flight.extract(done.id);
  if (node.empty()) return;
  const InFlight& doc = node.mapped();
  try {
    if (done.error) {
      try {
        std::rethrow_exception(done.error);
      } catch (const Error& e) {
        if (!e.portal_exchange() || stop_.stop_requested()) throw;
        return ExchangeFailed(doc, e);
      }
    }
    Answered(doc, done.result);
  } catch (...) {
    if (!run_->folder_end) run_->folder_end = std::current_exception();
  }
}

// One document's exchange failed under way. Different documents failing
// alike one after another (the connection closed or reset, or a time limit)
// are the portal failing, not them: the folder ends as for a portal out of
// reach, and none of them waits before it is tried again, so that all go at
// the first run the portal answers. Any other failure, or the first of a
// kind, is the document's own.
void TProcessa::ExchangeFailed(const InFlight& doc, const Error& e) {
  constexpr size_t kPortalWideAfter = 2;  // different contents
  RunState::FailStreak& streak = run_->streak;
  const std::string route(UploadRoutes.at(static_cast<size_t>(doc.category)));
  if (e.kind() != ErrorKind::kPortalConnectionLost && e.kind() != ErrorKind::kPortalTimedOut) {
    streak = {};
    return DocumentFailed(doc.path, doc.category, doc.identity, e.what());
  }
  if (streak.way != e.kind()) streak = {e.kind(), {}, {}};
  streak.contents.insert(route + '\n' + doc.hash);
  if (streak.contents.size() < kPortalWideAfter) {
    streak.waiting.emplace_back(route, doc.path);
    return DocumentFailed(doc.path, doc.category, doc.identity, e.what());
  }
  for (const auto& [waiting_route, path] : streak.waiting) memory_->RetrySucceeded(waiting_route, path);
  streak.waiting.clear();
  throw Error(std::string(e.what()) + " (o mesmo com " + std::to_string(streak.contents.size()) +
                  " documentos seguidos: falha do portal)",
              ErrorKind::kPortalUnreachable);
}

// A failure of one document's own exchange: said with the file's name, and
// the folder goes on; the document waits before it is tried again.
void TProcessa::DocumentFailed(const std::string& path, DocumentCategory category,
                               const platform::FileIdentity& identity, const std::string& error) {
  had_errors_ = true;
  ++summary_.failed_documents;
  const std::string text = error + " - ARQUIVO: " + path;
  LogErro(kClasseProcessa, "ERRO: " + OneLine(text));
  ShowError(text);
  memory_->RetryFailed(std::string(UploadRoutes.at(static_cast<size_t>(category))), path, identity);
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
  observer_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - XML inválido: " + OneLine(path) + " (" +
                       OneLine(reason) + ")");
  observer_.AppendLine("");
}

// A refusal is counted at every run; the log and the screen get it once per
// program start, and again when the document or the portal's answer changes.
// An answer that is a web page means the address is most likely not the
// portal's: the screen says so once per program start, with the page's
// title, instead of showing the page's text for every document.
void TProcessa::ReportRefusal(const std::string& path, DocumentCategory category, const std::string& hash,
                              const UploadResult& result) {
  ++summary_.refused;
  const std::string answer = result.answer.empty() ? "(resposta vazia)" : result.answer;
  const std::string status = "HTTP " + std::to_string(result.http_status);
  const std::optional<std::string> page = WebPageTitle(result.answer);
  NoteProblem(ProblemKind::kRefused, page ? "" : path, status + ": " + answer);
  if (page) {
    const std::string notice = "O endereço do portal responde com uma página da web (" + status + ", título: \"" +
                               *page + "\"): provavelmente não é o endereço do portal. Confira a URL do painel.";
    if (memory_->FirstNotice(notice)) {
      LogErro(kClasseScan, OneLine(notice));
      observer_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - " + OneLine(notice));
      observer_.AppendLine("");
    }
  }
  const std::string route(UploadRoutes.at(static_cast<size_t>(category)));
  if (!memory_->NewRefusal(route, path, hash + '\n' + status + '\n' + answer)) return;
  LogErro(kClasseScan, "ARQUIVO: " + OneLine(path) + " RECUSADO: " + status + " - " + answer);
  if (page) return;
  observer_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - Recusado pelo portal: " + OneLine(path) + " (" +
                       status + ": " + answer + ")");
}

}  // namespace sz
