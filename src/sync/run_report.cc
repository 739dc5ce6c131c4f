#include "sync/run_report.h"

#include <cctype>
#include <optional>

#include "config/errors.h"
#include "config/log.h"
#include "sync/file_system.h"
#include "sync/folders.h"

namespace sz {
namespace {

constexpr std::string_view kClasseProcessa = "TProcessa.ProcessaPasta";
constexpr std::string_view kClasseScan = "TForm1.ListFilesFolder";
constexpr std::string_view kClasseExecute = "TProcessa.Execute";

std::string FormatNow(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm local = platform::LocalTime(now);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

// A log writer that cannot be created (its folder cannot be made) loses the
// line; it must not stop documents from being delivered. The run says so on
// screen once, at its start.
class TLogSink : public RunLog {
 public:
  void Info(std::string_view classe, const std::string& message) override {
    try {
      TLog::GetInstance().INFO(classe, message);
    } catch (...) {
    }
  }
  void Erro(std::string_view classe, const std::string& message) override {
    try {
      TLog::GetInstance().ERRO(classe, message);
    } catch (...) {
    }
  }
};


// Why something could not be read, as the user is told.
std::string ReadFailure(const platform::Status& s) {
  if (s.code == std::errc::permission_denied || s.code == std::errc::operation_not_permitted) {
    return "sem permissão de leitura";
  }
  if (TooLong(s)) return "caminho mais longo que o limite do sistema";
  return s.code.message();
}

std::string TooLongMessage(std::string_view what, const std::string& path) {
  return std::string(what) + OneLine(path) + " - CAMINHO MAIS LONGO QUE O LIMITE DO SISTEMA (" +
         std::to_string(path.size()) + " bytes); NÃO PROCESSADO.";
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

}  // namespace

std::string ScreenDate() { return FormatNow("%x"); }
std::string ScreenTime() { return FormatNow("%X"); }

std::string ScreenDateTime(std::time_t moment) {
  std::tm local = platform::LocalTime(moment);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, "%x %X", &local);
  return std::string(buf, n);
}

RunLog& ProgramLog() {
  static TLogSink sink;
  return sink;
}

RunReport::RunReport(ISyncObserver& observer, SyncMemory& memory, RunLog& log)
    : observer_(observer), memory_(memory), log_(log) {}

void RunReport::Begin() {
  summary_ = {};
  had_errors_ = false;
  unconfigured_ = 0;
  unreadable_folders_ = 0;
}

// A dated screen line.
void RunReport::Screen(const std::string& text) {
  observer_.AppendLine(ScreenDate() + " - " + ScreenTime() + " - " + text);
}

void RunReport::ShowError(const std::string& text) {
  observer_.AppendLine("Ocorreu um erro: " + OneLine(text));
  observer_.AppendLine(ScreenDate() + " - " + ScreenTime());
  observer_.AppendLine("");
}

// A line about a state of the disk that every run would meet again (a link
// left aside, a document too large, a path too long): once per program start.
void RunReport::NoticeOnce(std::string_view classe, const std::string& message) {
  if (memory_.FirstNotice(message)) log_.Erro(classe, message);
}

// Listed once per run, with the first detail met.
void RunReport::NoteProblem(ProblemKind kind, const std::string& subject, const std::string& detail) {
  for (const RunProblem& p : summary_.problems) {
    if (p.kind == kind && p.subject == subject) return;
  }
  std::string line = detail;
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  }
  summary_.problems.push_back({kind, subject, std::move(line)});
}

// Problems with the program's own files, shown before the folders: a log
// folder that cannot be made (the run goes on without log lines) and a
// settings file that exists but cannot be read (it reads as empty, so every
// folder would only be reported as not configured).
void RunReport::LocalProblem(const std::string& text) {
  had_errors_ = true;
  summary_.local_problem = true;
  NoteProblem(ProblemKind::kLocal, "", text);
  ShowError(text);
}

void RunReport::SettingsProblem(const std::string& text) {
  log_.Erro(kClasseExecute, "ERRO: " + OneLine(text));
  LocalProblem(text);
}

// Without a watched folder or without the portal's URL nothing can be
// delivered: said once per program start, on screen and in the log, and the
// run is not clean, so that a scheduled `--once` does not report success.
void RunReport::NothingToDeliver(bool no_folder, bool no_url) {
  had_errors_ = true;
  summary_.local_problem = true;
  auto say = [this](const std::string& text) {
    if (!memory_.FirstNotice(text)) return;
    log_.Erro(kClasseExecute, "ERRO: " + text);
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
}

// The run lock could not be taken at all: nothing is delivered, said once
// per program start and counted as a problem every time.
void RunReport::RunLockUnavailable(const std::string& text) {
  had_errors_ = true;
  summary_.local_problem = true;
  NoteProblem(ProblemKind::kRegister, "", text);
  if (memory_.FirstNotice(text)) {
    log_.Erro(kClasseExecute, "ERRO: " + OneLine(text));
    ShowError(text);
  }
}

void RunReport::RunSkipped(const std::string& text, bool is_problem) {
  if (is_problem) {
    had_errors_ = true;
    summary_.local_problem = true;
    NoticeOnce(kClasseExecute, "REGISTRO TRAVADO HÁ MAIS DE " + std::to_string(kLockWaitProblem.count() / 60) +
                                   " MINUTOS: " + OneLine(text) + "; NADA É ENVIADO ATÉ QUE SEJA LIBERADO.");
  } else {
    log_.Info(kClasseExecute, OneLine(text + "; esta rodada foi pulada."));
  }
  Screen(OneLine(text + "; esta rodada foi pulada."));
}

// Folders left empty in the settings are not an error: the run says once
// per program start how many there are, and never logs them as missing.
void RunReport::ReportUnconfigured() {
  if (unconfigured_ == 0 || !memory_.FirstUnconfiguredNotice()) return;
  const std::string count = std::to_string(unconfigured_) + " de " + std::to_string(kWatchedFolders.size());
  log_.Info(kClasseExecute, "PASTAS NÃO CONFIGURADAS: " + count);
  Screen("Pastas não configuradas: " + count + ".");
  observer_.AppendLine("");
}

// The cache must never fail a run, not even through its log line.
void RunReport::CacheProblem(const std::string& problem, bool is_error) {
  if (problem.empty()) return;
  if (is_error) log_.Erro(kClasseExecute, "CACHE: " + OneLine(problem));
  else log_.Info(kClasseExecute, "CACHE: " + OneLine(problem));
}

void RunReport::UnprotectedRegister() {
  const std::string notice = "REGISTRO: CONEXÃO SEM PROTEÇÃO (CONEXAO_SEM_PROTECAO=1): A SENHA E OS DADOS DO "
                             "REGISTRO TRAFEGAM SEM TLS.";
  if (memory_.FirstNotice(notice)) log_.Info(kClasseExecute, notice);
}

void RunReport::Finish() {
  summary_.finished_at = std::time(nullptr);
  const std::string text = summary_.Text();
  if (summary_.Clean()) log_.Info(kClasseExecute, text);
  else log_.Erro(kClasseExecute, text);
  Screen(text);
  observer_.AppendLine("");
}

bool RunReport::SawEveryFolderThrough() const {
  return summary_.failed_folders == unreadable_folders_ && !had_errors_;
}

void RunReport::FolderStarted(const std::string& folder) {
  log_.Info(kClasseProcessa, "PROCESSANDO :" + OneLine(folder));
}

void RunReport::FolderListing(const std::string& folder) { log_.Info(kClasseProcessa, "PASTA: " + OneLine(folder)); }

void RunReport::FolderDone(const std::string& folder) {
  Screen("Processando Pasta: " + OneLine(folder));
  observer_.AppendLine("");
}

// The system would take the path only up to that byte: another folder.
void RunReport::FolderNullByte(const std::string& folder) {
  ++summary_.failed_folders;
  NoteProblem(ProblemKind::kFolder, folder, "o caminho contém um byte nulo");
  NoticeOnce(kClasseProcessa,
             "PASTA: " + OneLine(folder) + " - O CAMINHO CONTÉM UM BYTE NULO (\\0); PASTA NÃO PROCESSADA.");
  Screen("Caminho Inválido ou não Configurado: " + OneLine(folder));
  observer_.AppendLine("");
}

void RunReport::FolderMissing(const std::string& folder) {
  ++summary_.failed_folders;
  NoteProblem(ProblemKind::kFolder, folder, "a pasta não existe");
  log_.Erro(kClasseProcessa, "PASTA: " + OneLine(folder) + " - NÃO EXISTE.");
  Screen("Caminho Inválido ou não Configurado: " + OneLine(folder));
  observer_.AppendLine("");
}

// The program is closing: an upload cut short is no fault of the folder's.
void RunReport::FolderStopped(const std::string& what) {
  log_.Info(kClasseProcessa, "INTERROMPIDO: " + OneLine(what));
}

void RunReport::FolderFailed(const std::string& folder, ErrorKind kind, const std::string& what) {
  had_errors_ = true;
  ++summary_.failed_folders;
  // The portal and the register are one problem whichever folder meets them.
  if (kind == ErrorKind::kPortalUnreachable) {
    NoteProblem(ProblemKind::kPortalUnreachable, "", what);
  } else if (kind == ErrorKind::kRegister || kind == ErrorKind::kRegisterUnreachable ||
             kind == ErrorKind::kRegisterCannotRecord) {
    NoteProblem(ProblemKind::kRegister, "", what);
  } else {
    NoteProblem(ProblemKind::kFolder, folder, what);
  }
  // A register that cannot take rows stays so from run to run: said once
  // per program start, while every run counts the folders it stops.
  if (kind == ErrorKind::kRegisterCannotRecord && !memory_.FirstNotice(what)) return;
  log_.Erro(kClasseProcessa, "ERRO: " + OneLine(what));
  ShowError(what);
}

// A folder (configured, or below one) that is there but cannot be listed:
// a folder with an error at every run, named on screen and in the log once
// per program start. The documents around it still go.
void RunReport::UnreadableFolder(const std::string& folder, const platform::Status& status) {
  ++summary_.failed_folders;
  ++unreadable_folders_;
  const std::string reason = ReadFailure(status);
  NoteProblem(ProblemKind::kFolder, folder, reason);
  const std::string message = TooLong(status) ? TooLongMessage("PASTA: ", folder)
                                              : "PASTA: " + OneLine(folder) + " - NÃO PODE SER LIDA (" + reason +
                                                    "); NÃO PROCESSADA.";
  if (!memory_.FirstNotice(message)) return;
  log_.Erro(kClasseScan, message);
  Screen("Pasta ilegível: " + OneLine(folder) + " (" + reason + ")");
  observer_.AppendLine("");
}

void RunReport::LinkOutside(const std::string& path, const std::string& real, const std::string& root) {
  NoticeOnce(kClasseScan,
             "LINK IGNORADO: " + OneLine(path) + " -> " + OneLine(real) + " (fora da pasta " + OneLine(root) + ")");
}

void RunReport::OtherCaseExtension(const std::string& path, const std::string& ext) {
  NoticeOnce(kClasseScan, "ARQUIVO: " + OneLine(path) + " - IGNORADO: extensão " + OneLine(ext) +
                              " em maiúsculas (só arquivos terminados em .xml são enviados).");
}

void RunReport::EntryPathTooLong(const std::string& path) { NoticeOnce(kClasseScan, TooLongMessage("ARQUIVO: ", path)); }

// A file that is not loadable XML is counted at every run and logged once per
// program start with the parser's first error (again if the error changes).
void RunReport::Invalid(const std::string& path, const std::string& error) {
  ++summary_.invalid_xml;
  SayInvalid(path, error);
}

void RunReport::SayInvalid(const std::string& path, const std::string& reason) {
  if (!memory_.NewXmlError(path, reason)) return;
  log_.Erro(kClasseScan, "ARQUIVO: " + OneLine(path) + " XML INVÁLIDO. " + OneLine(reason));
  Screen("XML inválido: " + OneLine(path) + " (" + OneLine(reason) + ")");
  observer_.AppendLine("");
}

// A document that is there but cannot be read (no permission, a path the
// system cannot take, a fault of the disk): counted at every run, named in
// the log once per program start, and tried again at each run.
void RunReport::Unreadable(const std::string& path, const platform::Status& status) {
  ++summary_.unreadable;
  NoticeOnce(kClasseScan, TooLong(status) ? TooLongMessage("ARQUIVO: ", path)
                                          : "ARQUIVO: " + OneLine(path) + " - NÃO PODE SER LIDO (" +
                                                ReadFailure(status) + ").");
}

// Still listed by its folder but not reachable by its name (a name the
// system will not take): no document was read, so it is no invalid XML.
void RunReport::ListedButUnopenable(const std::string& path, const std::string& why) {
  ++summary_.unreadable;
  NoticeOnce(kClasseScan, "ARQUIVO: " + OneLine(path) + " - LISTADO NA PASTA MAS NÃO PODE SER ABERTO (" +
                              OneLine(why) + "); NÃO PROCESSADO.");
}

// Still being written by the program that makes it: said at each run it is
// met, counted as unreadable.
void RunReport::InUse(const std::string& path) {
  ++summary_.unreadable;
  log_.Erro(kClasseScan, "ARQUIVO: " + OneLine(path) + " EM USO POR OUTRO PROGRAMA; LIDO NA PRÓXIMA RODADA.");
}

void RunReport::TooLarge(const std::string& path, uint64_t size, uint64_t limit) {
  ++summary_.too_large;
  NoticeOnce(kClasseScan, "ARQUIVO: " + OneLine(path) + " - " + std::to_string(size) +
                              " bytes, MAIOR QUE O LIMITE DE " + std::to_string(limit >> 20) +
                              " MiB; NÃO ENVIADO.");
}

void RunReport::Sent(const std::string& route, const std::string& path) {
  ++summary_.sent;
  memory_.Accepted(route, path);
  log_.Info(kClasseScan, "ARQUIVO: " + OneLine(path) + " ENVIADO.");
}

// A refusal is counted at every run; the log and the screen get it once per
// program start, and again when the document or the portal's answer changes.
// An answer that is a web page means the address is most likely not the
// portal's: the screen says so once per program start, with the page's
// title, instead of showing the page's text for every document.
void RunReport::Refused(const std::string& path, const std::string& route, const std::string& hash,
                        const UploadResult& result) {
  ++summary_.refused;
  const std::string answer = result.answer.empty() ? "(resposta vazia)" : result.answer;
  const std::string status = "HTTP " + std::to_string(result.http_status);
  const std::optional<std::string> page = WebPageTitle(result.answer);
  NoteProblem(ProblemKind::kRefused, page ? "" : path, status + ": " + answer);
  if (page) {
    const std::string notice = "O endereço do portal responde com uma página da web (" + status + ", título: \"" +
                               *page + "\"): provavelmente não é o endereço do portal. Confira a URL do painel.";
    if (memory_.FirstNotice(notice)) {
      log_.Erro(kClasseScan, OneLine(notice));
      Screen(OneLine(notice));
      observer_.AppendLine("");
    }
  }
  if (!memory_.NewRefusal(route, path, hash + '\n' + status + '\n' + answer)) return;
  log_.Erro(kClasseScan, "ARQUIVO: " + OneLine(path) + " RECUSADO: " + status + " - " + answer);
  if (page) return;
  Screen("Recusado pelo portal: " + OneLine(path) + " (" + status + ": " + answer + ")");
}

// A failure of one document's own exchange: said with the file's name, and
// the folder goes on.
void RunReport::DocumentFailed(const std::string& path, const std::string& error) {
  had_errors_ = true;
  ++summary_.failed_documents;
  const std::string text = error + " - ARQUIVO: " + path;
  log_.Erro(kClasseProcessa, "ERRO: " + OneLine(text));
  ShowError(text);
}

}  // namespace sz
