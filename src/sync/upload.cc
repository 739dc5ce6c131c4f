#include "sync/upload.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "config/errors.h"
#include "config/file_util.h"
#include "platform/platform.h"
#include "sync/portal_answer.h"
#include "sync/proxy.h"
#include "sync/secrets.h"

namespace sz {

namespace {

constexpr char kUserAgent[] = "SyncZelcora/" SZ_VERSION;
// curl's own table gives this type for ".xml"; set it outright so the part
// never depends on how the name ends.
constexpr char kXmlMediaType[] = "application/xml";
constexpr int kMaxRedirects = 5;
constexpr char kStoppedDetail[] = "envio interrompido: o programa está encerrando";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ------------------------------------------------------------------ URLs

// The text between "scheme://" (or the start) and the last "@": what a URL
// that curl cannot parse may hold as credentials.
std::string_view RawUserInfo(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  return url.substr(start, at - start);
}

struct UrlHandle {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u{curl_url(), curl_url_cleanup};

  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), part, &text, flags) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  }
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A URL parsed once with curl's URL parser: what the client needs to use it,
// to show it, and to keep its credentials out of every message (they go into
// `secrets`).
struct PortalUrl {
  std::string text;            // as given
  std::string shown;           // without user name and password
  std::string scheme;          // lower case
  std::string host;            // lower case
  std::string port;            // the scheme's own when the URL names none
  std::string user, password;  // as written in the URL (still %-encoded)
  std::string problem;         // why it cannot be used ("" when it can)
};

PortalUrl ParseUrl(const std::string& url, Secrets& secrets) {
  PortalUrl p;
  p.text = url;
  UrlHandle h;
  if (!h.u) throw Error("Sem memória para a URL do portal");
  const CURLUcode rc = curl_url_set(h.u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    // Nothing can be trusted about its parts: cut out everything up to the
    // last "@" after the scheme, and keep whatever stood there out of every
    // message.
    const std::string_view userinfo = RawUserInfo(url);
    secrets.Add(userinfo);
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      secrets.Add(userinfo.substr(0, colon));
      secrets.Add(userinfo.substr(colon + 1));
    }
    p.shown = url;
    if (!userinfo.empty()) p.shown.erase(static_cast<size_t>(userinfo.data() - url.data()), userinfo.size() + 1);
    p.problem = "URL do portal inválida: \"" + p.shown + "\" (" + curl_url_strerror(rc) + ")";
    return p;
  }
  p.user = h.Get(CURLUPART_USER);
  p.password = h.Get(CURLUPART_PASSWORD);
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    secrets.Add(h.Get(part));
    secrets.Add(h.Get(part, CURLU_URLDECODE));
  }
  p.scheme = Lower(h.Get(CURLUPART_SCHEME));
  p.host = Lower(h.Get(CURLUPART_HOST));
  p.port = h.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  curl_url_set(h.u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(h.u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(h.u.get(), CURLUPART_OPTIONS, nullptr, 0);
  p.shown = h.Get(CURLUPART_URL);
  // curl would guess a scheme for "host/path"; an empty base URL would make
  // the route alone look like a host name.
  if (p.scheme != "http" && p.scheme != "https") {
    p.problem = "URL do portal sem http:// ou https://: \"" + p.shown + "\"";
  }
  return p;
}

// The URL a redirect from `from` to `location` leads to, with the
// credentials of `from` carried over when the target names none (it is
// followed only to the same origin, see RedirectRefusal).
std::string WithCredentials(const PortalUrl& from, const char* location) {
  UrlHandle h;
  if (!h.u || curl_url_set(h.u.get(), CURLUPART_URL, location, 0) != CURLUE_OK) return location;
  if (!from.user.empty() && h.Get(CURLUPART_USER).empty()) {
    curl_url_set(h.u.get(), CURLUPART_USER, from.user.c_str(), 0);
    if (!from.password.empty()) curl_url_set(h.u.get(), CURLUPART_PASSWORD, from.password.c_str(), 0);
  }
  return h.Get(CURLUPART_URL);
}

// Why a redirect from `from` to `to` (answered with `status`) is not
// followed, or "" when the same POST may go there: to the same origin
// (scheme, host and port), or from http on port 80 to https on port 443 of
// the same host. Anything else would hand the document, the key and the
// URL's credentials to another service.
std::string RedirectRefusal(long status, const PortalUrl& from, const PortalUrl& to) {
  if (status == 301 || status == 302 || status == 303) {
    return "o pedido viraria GET e a resposta não viria do envio do documento";
  }
  if (!to.problem.empty()) return "destino inválido";
  if (to.host != from.host) return "outro servidor";
  if (from.scheme == "https" && to.scheme != "https") return "o envio perderia o https";
  if (to.scheme == from.scheme && to.port == from.port) return "";
  if (from.scheme == "http" && from.port == "80" && to.scheme == "https" && to.port == "443") return "";
  return "outra porta do servidor";
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ------------------------------------------------------------ the body

// The file part is fed from the caller's buffer, without a copy inside curl;
// the seek lets curl send it again when a 307/308 repeats the POST (a
// request of its own). Within one request it is never sent twice: curl
// would repeat a POST by itself when a reused connection closes without an
// answer, though the portal may have taken the document.
struct BodySource {
  const std::string* data;
  CURL* handle = nullptr;
  size_t pos = 0;
  bool may_rewind = true;       // nothing of it went out in this request yet
  bool rewind_refused = false;  // curl wanted to send it again in this request
};

size_t ReadBody(char* buffer, size_t size, size_t nitems, void* arg) {
  auto* src = static_cast<BodySource*>(arg);
  size_t n = std::min(size * nitems, src->data->size() - src->pos);
  std::memcpy(buffer, src->data->data() + src->pos, n);
  src->pos += n;
  if (n > 0) src->may_rewind = false;
  return n;
}

int SeekBody(void* arg, curl_off_t offset, int origin) {
  auto* src = static_cast<BodySource*>(arg);
  // Except after a proxy's 407: the proxy kept the request from the portal,
  // and curl sends it again with the proxy's credentials.
  long status = 0;
  if (src->handle) curl_easy_getinfo(src->handle, CURLINFO_RESPONSE_CODE, &status);
  if (!src->may_rewind && status != 407) {
    src->rewind_refused = true;
    return CURL_SEEKFUNC_FAIL;
  }
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > src->data->size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  src->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// ----------------------------------------------------------- time limits

// curl's own low-speed check averages over a few seconds, so it fires some
// seconds late; this one aborts exactly when nothing moved for stall_s.
// An answer that trickles in, a few bytes at a time, never stalls; it must
// still be complete within stall_s of its first byte (a portal answer is a
// few bytes of JSON), or the run would wait on it for days. While the
// document is being sent, each window of speed_window_s must carry at least
// min_upload_bytes_per_s on average: a portal reading a few bytes at a time
// moves the counter, so the stall check alone would never fire.
struct StallWatch {
  long stall_s;
  long min_bytes_per_s;
  long window_s;
  const std::stop_token* stop = nullptr;
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point answer_began{};
  std::chrono::steady_clock::time_point window_began{};
  curl_off_t down = -1, up = -1;
  curl_off_t window_up = -1;  // bytes sent when the window began; -1: none sent yet
  bool stalled = false;
  bool trickled = false;
  bool slow = false;
};

int OnProgress(void* arg, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* w = static_cast<StallWatch*>(arg);
  if (w->stop && w->stop->stop_requested()) return 1;
  const auto now = std::chrono::steady_clock::now();
  const auto limit = std::chrono::seconds(w->stall_s);
  // The counters start again at zero for each request.
  if (dlnow > 0 && (w->down <= 0 || dlnow < w->down)) w->answer_began = now;
  if (dlnow > 0 && now - w->answer_began >= limit) {
    w->trickled = true;
    return 1;
  }
  if (w->min_bytes_per_s > 0 && w->window_s > 0 && ulnow > 0 && ulnow < ultotal) {
    if (w->window_up < 0) {
      w->window_up = ulnow;
      w->window_began = now;
    } else if (now - w->window_began >= std::chrono::seconds(w->window_s)) {
      if (ulnow - w->window_up < static_cast<curl_off_t>(w->min_bytes_per_s) * w->window_s) {
        w->slow = true;
        return 1;
      }
      w->window_up = ulnow;
      w->window_began = now;
    }
  }
  if (dlnow != w->down || ulnow != w->up) {
    w->down = dlnow;
    w->up = ulnow;
    w->last_move = now;
    return 0;
  }
  if (now - w->last_move >= limit) {
    w->stalled = true;
    return 1;
  }
  return 0;
}

// A portal answer is a few bytes of JSON; a body past this size (an endless
// stream, a misdirected download) ends the exchange instead of filling memory.
constexpr size_t kMaxAnswerBytes = 16u << 20;

struct Answer {
  std::string body;
  bool too_big = false;
};

size_t WriteAnswer(char* data, size_t size, size_t nmemb, void* arg) {
  auto* answer = static_cast<Answer*>(arg);
  const size_t n = size * nmemb;
  if (answer->body.size() + n > kMaxAnswerBytes) {
    answer->too_big = true;
    return 0;  // curl ends the transfer with a write error
  }
  answer->body.append(data, n);
  return n;
}

// ------------------------------------------------------- the answer's head

// An answer counts only when it came after the whole request was written: a
// status line read while the document was still going out belongs to
// something else (a stale answer left on the connection, a proxy's own).
struct HeadWatch {
  CURL* h = nullptr;
  bool early = false;  // a final status line came before the body was sent
};

size_t OnHeader(char* data, size_t size, size_t nitems, void* arg) {
  auto* w = static_cast<HeadWatch*>(arg);
  const std::string_view line(data, size * nitems);
  if (line.substr(0, 5) == "HTTP/") {
    const size_t space = line.find(' ');
    const bool interim = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
    curl_off_t sent = 0, total = -1;
    curl_easy_getinfo(w->h, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(w->h, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total);
    if (!interim && total >= 0 && sent < total) w->early = true;
  }
  return size * nitems;
}

// ---------------------------------------------------------------- errors

// How a failed exchange counts. kPortalUnreachable: the portal cannot be
// reached at all, for any document. `connected`: the connection and its TLS
// handshake were made, so the request began to go out; a time limit met
// before that is the portal's, not the document's. Once under way, a
// connection closed or reset and a time limit are told apart from the other
// failures (see ErrorKind).
ErrorKind FailureKind(CURLcode code, bool connected, const StallWatch& watch) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::kPortalUnreachable;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return ErrorKind::kPortalConnectionLost;
    case CURLE_OPERATION_TIMEDOUT:
      // The connection itself not made in time, or the exchange under way.
      return connected ? ErrorKind::kPortalTimedOut : ErrorKind::kPortalUnreachable;
    case CURLE_ABORTED_BY_CALLBACK:
      if (watch.stop && watch.stop->stop_requested()) return ErrorKind::kPortal;
      if (watch.stalled && !connected) return ErrorKind::kPortalUnreachable;  // nothing moved while connecting
      return watch.stalled || watch.trickled || watch.slow ? ErrorKind::kPortalTimedOut : ErrorKind::kPortal;
    default:
      return ErrorKind::kPortal;
  }
}

// Why the portal's certificate was not accepted, from the TLS library's
// words (OpenSSL's or Schannel's).
const char* CertificateProblem(const std::string& words) {
  std::string lower = words;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("expired") != std::string::npos || lower.find("cert_expired") != std::string::npos) {
    return "o certificado do portal venceu";
  }
  if (lower.find("subject name") != std::string::npos || lower.find("does not match") != std::string::npos ||
      lower.find("wrong_principal") != std::string::npos || lower.find("principal name") != std::string::npos) {
    return "o certificado do portal não é deste endereço";
  }
  return "o certificado do portal não é confiável";
}

// What the user reads about a failed exchange: curl's words, or ours where
// our own checks ended it.
std::string FailureDetail(CURLcode code, const char* errbuf, const StallWatch& watch, const Answer& answer,
                          const UploadOptions& o, bool connected) {
  const std::string timed_out = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
  if (code == CURLE_ABORTED_BY_CALLBACK && watch.stop && watch.stop->stop_requested()) return kStoppedDetail;
  if (code == CURLE_WRITE_ERROR && answer.too_big) {
    return "resposta do portal maior que " + std::to_string(kMaxAnswerBytes >> 20) + " MiB";
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && watch.stalled) {
    return timed_out + " (nenhum dado trafegou em " + std::to_string(watch.stall_s) + " s)";
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && watch.trickled) {
    return timed_out + " (a resposta do portal não terminou em " + std::to_string(watch.stall_s) + " s)";
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && watch.slow) {
    return timed_out + " (o documento seguiu a menos de " + std::to_string(o.min_upload_bytes_per_s) +
           " bytes/s em média durante " + std::to_string(o.speed_window_s) + " s)";
  }
  if (code == CURLE_OPERATION_TIMEDOUT && connected) {
    return timed_out + " (o envio do documento passou de " + std::to_string(o.transfer_cap_s) + " s)";
  }
  std::string detail = curl_easy_strerror(code);
  if (errbuf && *errbuf && detail != errbuf) detail += " (" + std::string(errbuf) + ")";
  // The common failures are first said in the user's words; curl's own
  // words follow, for whoever reads the LOG.
  const char* said = nullptr;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: said = "endereço do portal não encontrado (confira a URL e a internet)"; break;
    case CURLE_COULDNT_RESOLVE_PROXY: said = "proxy não encontrado"; break;
    case CURLE_COULDNT_CONNECT: said = "não foi possível conectar ao portal (fora do ar ou bloqueado)"; break;
    case CURLE_OPERATION_TIMEDOUT: said = "o portal não respondeu a tempo"; break;
    case CURLE_SSL_CONNECT_ERROR: said = "falha na conexão segura (TLS) com o portal"; break;
    case CURLE_PEER_FAILED_VERIFICATION: said = CertificateProblem(detail); break;
    case CURLE_GOT_NOTHING: said = "o portal fechou a conexão sem responder"; break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: said = "a conexão com o portal caiu"; break;
    default: break;
  }
  return said ? std::string(said) + " - " + detail : detail;
}

// Runs the transfer on the client's multi handle, so that a stop request from
// another thread can wake the wait (curl_multi_wakeup) instead of waiting for
// curl's next progress call.
// `*socket`: the connection the transfer used, while curl keeps it for the
// next one (CURL_SOCKET_BAD when it does not).
CURLcode Perform(CURLM* multi, CURL* h, const std::stop_token& stop, curl_socket_t* socket) {
  *socket = CURL_SOCKET_BAD;
  if (stop.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
  std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (running == 0) {
      int left = 0;
      result = CURLE_RECV_ERROR;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
      break;
    }
    if (stop.stop_requested()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, socket) != CURLE_OK) *socket = CURL_SOCKET_BAD;
  curl_multi_remove_handle(multi, h);
  return result;
}

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// On Windows a configured folder is written with "\\" (and may hold "/");
// the name sent always uses "/".
#ifdef _WIN32
constexpr std::string_view kPathSeparators = "/\\";
#else
constexpr std::string_view kPathSeparators = "/";
#endif

std::string UploadFileName(std::string_view folder, std::string_view path) {
  size_t slash = folder.find_last_of(kPathSeparators);
  std::string_view last = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
  std::string name;
  if (path.substr(0, folder.size()) == folder) {
    name = std::string(last) + std::string(path.substr(folder.size()));
  } else {
    // Not below the folder: never show more than the file's own name.
    slash = path.find_last_of(kPathSeparators);
    name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  if (kPathSeparators.size() > 1) std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

struct UploadClient::Impl {
  UploadOptions options;
  std::stop_token stop;
  // Holds the live connections between uploads: only the one whose last
  // answer was a clean acceptance (`kept`), and only while nothing unread
  // waits on it.
  CURLM* multi = nullptr;
  CURL* curl = nullptr;
  curl_socket_t kept = CURL_SOCKET_BAD;
  char errbuf[CURL_ERROR_SIZE] = {};
  Secrets secrets;
  std::map<std::string, PortalUrl> urls;  // each URL parsed once
  std::map<std::string, ProxyChoice> proxies;  // by origin, chosen once

  // The proxy for `url`, chosen for its origin (as browsers ask a proxy
  // script about https addresses: the path is never the proxy's to see);
  // a proxy setting that cannot be used fails every upload alike.
  const ProxyChoice& Proxy(const std::string& url) {
    const PortalUrl& u = Url(url);
    const std::string origin = u.scheme + "://" + u.host + ":" + u.port + "/";
    auto it = proxies.find(origin);
    if (it == proxies.end()) it = proxies.emplace(origin, ProxyFor(options.proxy, origin, secrets)).first;
    if (!it->second.problem.empty()) Fail(ErrorKind::kPortalUnreachable, it->second.problem);
    return it->second;
  }

  const PortalUrl& Url(const std::string& text) {
    auto it = urls.find(text);
    if (it == urls.end()) it = urls.emplace(text, ParseUrl(text, secrets)).first;
    return it->second;
  }

  // Every text this client raises or logs passes here.
  std::string Said(std::string text) const { return secrets.Scrub(std::move(text)); }

  [[noreturn]] void Fail(ErrorKind kind, const std::string& text) const { throw Error(Said(text), kind); }

  void CheckUrl(const std::string& url) {
    const PortalUrl& checked = Url(url);
    if (!checked.problem.empty()) Fail(ErrorKind::kPortalUnreachable, checked.problem);
  }

  // Closes every connection: new handles, with nothing cached.
  void Renew() {
    Release();
    multi = curl_multi_init();
    curl = curl_easy_init();
  }
  void Release() {
    curl_easy_cleanup(curl);
    curl_multi_cleanup(multi);
    curl = nullptr;
    multi = nullptr;
    kept = CURL_SOCKET_BAD;
  }
  void Ready() {
    if (!multi || !curl) {
      Release();
      throw Error("Não foi possível criar o cliente HTTP");
    }
  }
};

UploadClient::UploadClient(UploadOptions options, std::stop_token stop) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
  impl_->stop = std::move(stop);
  impl_->Renew();
  impl_->Ready();
}

UploadClient::~UploadClient() { impl_->Release(); }

bool UploadClient::UploadXML(const std::string& url, std::string_view key, const std::string& path,
                              const std::string& filename) {
  return Upload(url, key, path, filename).accepted;
}

UploadResult UploadClient::Upload(const std::string& url, std::string_view key, const std::string& path,
                                    const std::string& filename) {
  impl_->CheckUrl(url);
  std::string content;
  if (!ReadWholeFile(path, content)) ThrowErrno("Unable to read " + path, ENOENT);
  return UploadContent(url, key, content, filename);
}

UploadResult UploadClient::UploadContent(const std::string& url, std::string_view key, const std::string& content,
                                           const std::string& filename) {
  Impl& m = *impl_;
  m.secrets.Add(key);
  m.secrets.Add(CompactJsonText(key));
  m.CheckUrl(url);
  const PortalUrl first = m.Url(url);

  // A kept connection with anything unread on it (a late second answer, the
  // portal's close) is not used: its next bytes would not be this
  // document's answer.
  if (m.kept != CURL_SOCKET_BAD && platform::SocketHasInput(static_cast<intptr_t>(m.kept))) m.Renew();
  m.Ready();
  // Every connection is closed after an upload that did not end in a clean
  // acceptance on the first request: a refusal, a failure, a redirect.
  struct CloseUnlessClean {
    Impl& m;
    bool clean = false;
    ~CloseUnlessClean() {
      if (!clean) m.Renew();
    }
  } close_unless_clean{m};

  CURL* h = m.curl;
  // Forget the previous upload's options; live connections stay.
  curl_easy_reset(h);

  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(h));
  curl_mimepart* key_part = curl_mime_addpart(mime.get());
  curl_mime_name(key_part, "key");
  curl_mime_data(key_part, key.data(), key.size());
  BodySource source{&content, h};
  curl_mimepart* file_part = curl_mime_addpart(mime.get());
  curl_mime_name(file_part, "file");
  curl_mime_filename(file_part, filename.c_str());
  curl_mime_type(file_part, kXmlMediaType);
  curl_mime_data_cb(file_part, static_cast<curl_off_t>(content.size()), ReadBody, SeekBody, nullptr, &source);

  // An empty "Expect:" stops curl from asking for 100-continue on big bodies.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Expect:"));

  const UploadOptions& o = m.options;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m.errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  // Redirects are judged here, one by one (see the header).
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Schannel (Windows) checks whether the certificate was revoked and, by
  // default, fails when the revocation servers cannot be reached, as behind
  // many office proxies and firewalls: a check that cannot be made does not
  // fail the upload (a certificate known to be revoked still does). Other
  // TLS back-ends ignore the option.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (!o.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteAnswer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);

  // The handle must not keep pointers into this call's objects.
  struct Unhook {
    CURL* h;
    ~Unhook() {
      curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    }
  } unhook{h};

  const auto began = std::chrono::steady_clock::now();
  const auto cap = std::chrono::seconds(o.transfer_cap_s);
  const std::string failed = "Falha no envio para " + first.shown + ": ";
  PortalUrl current = first;
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(cap - (std::chrono::steady_clock::now() - began));
    if (left.count() <= 0) {
      m.Fail(ErrorKind::kPortalTimedOut, failed + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + " (o envio do documento passou de " +
                        std::to_string(o.transfer_cap_s) + " s)");
    }
    Answer answer;
    HeadWatch head{h};
    StallWatch watch{o.stall_timeout_s, o.min_upload_bytes_per_s, o.speed_window_s, &m.stop};
    source.pos = 0;
    source.may_rewind = true;
    source.rewind_refused = false;
    m.errbuf[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, current.text.c_str());
    const ProxyChoice& proxy = m.Proxy(current.text);
    ApplyProxy(h, proxy);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);

    curl_socket_t socket = CURL_SOCKET_BAD;
    const CURLcode rc = Perform(m.multi, h, m.stop, &socket);
    // A proxy's failure is no answer of the portal's: every document would
    // meet it.
    if (const std::string said = ProxyFailure(h, rc, proxy); !said.empty() && !m.stop.stop_requested()) {
      m.Fail(ErrorKind::kPortalUnreachable, failed + said + (rc == CURLE_OK ? "" : " - " + std::string(curl_easy_strerror(rc))));
    }
    if (rc != CURLE_OK) {
      curl_off_t pretransfer_us = 0;
      curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
      const bool connected = pretransfer_us > 0;
      if (source.rewind_refused) {
        // The reused connection closed with no answer after the document
        // went out: said as such, not as the repeat that was refused.
        m.Fail(ErrorKind::kPortalConnectionLost,
               failed + "a conexão mantida caiu antes da resposta; o documento não foi reenviado");
      }
      m.Fail(FailureKind(rc, connected, watch), failed + FailureDetail(rc, m.errbuf, watch, answer, o, connected));
    }

    long status = 0;
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    UploadResult result;
    result.http_status = status;
    if (!IsRedirect(status) || !location) {
      if (head.early) {
        m.Fail(ErrorKind::kPortal, failed + "o portal respondeu antes de receber o documento inteiro; "
                                             "a resposta não é deste envio");
      }
      PortalAnswer read = ParsePortalAnswer(answer.body);
      if (read.kind == PortalAnswer::kNotObject) m.Fail(ErrorKind::kPortal, "Invalid class typecast");
      // Only a success status accepts: an error page that says "100" is a
      // refusal.
      result.accepted = read.kind == PortalAnswer::kAccepted && status >= 200 && status < 300;
      if (!result.accepted) result.answer = m.Said(std::move(read.shown));
      m.kept = socket;
      close_unless_clean.clean = result.accepted && redirects == 0;
      return result;
    }

    PortalUrl next = ParseUrl(WithCredentials(current, location), m.secrets);
    const std::string refusal = RedirectRefusal(status, current, next);
    if (!refusal.empty()) {
      result.answer = m.Said("redirecionamento de " + current.shown + " para " + next.shown + " recusado (" +
                             refusal + ")");
      return result;
    }
    if (redirects == kMaxRedirects) {
      m.Fail(ErrorKind::kPortal, failed + curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS) + " (Maximum (" +
                        std::to_string(kMaxRedirects) + ") redirects followed)");
    }
    current = std::move(next);
  }
}

bool UploadXML(const std::string& url, std::string_view key, const std::string& path,
               const std::string& filename) {
  UploadClient client;
  return client.UploadXML(url, key, path, filename);
}

}  // namespace sz
