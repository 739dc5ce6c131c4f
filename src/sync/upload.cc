#include "sync/upload.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "config/errors.h"
#include "config/file_util.h"
#include "sync/portal_answer.h"

namespace sz {

namespace {

constexpr char kUserAgent[] = "SyncZelcora/" SZ_VERSION;
// curl's own table gives this type for ".xml"; set it outright so the part
// never depends on how the name ends.
constexpr char kXmlMediaType[] = "application/xml";
constexpr long kMaxRedirects = 5;
constexpr char kStoppedDetail[] = "envio interrompido: o programa está encerrando";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL as it may appear in a message: any user name and password between
// "scheme://" and the host are taken out.
std::string ShownUrl(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.substr(start, end - start).rfind('@');
  std::string shown(url);
  if (at != std::string_view::npos) shown.erase(start, at + 1);
  return shown;
}

// Credentials that a URL carries, raw and decoded, so that they can be cut
// out of any text that curl writes.
std::vector<std::string> UrlSecrets(CURLU* u) {
  std::vector<std::string> secrets;
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    for (unsigned flags : {0u, static_cast<unsigned>(CURLU_URLDECODE)}) {
      char* text = nullptr;
      if (curl_url_get(u, part, &text, flags) == CURLUE_OK && text) {
        if (std::strlen(text) >= 3) secrets.emplace_back(text);
        curl_free(text);
      }
    }
  }
  return secrets;
}

std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    for (size_t pos; (pos = text.find(s)) != std::string::npos;) text.replace(pos, s.size(), "***");
  }
  return text;
}

// A URL the client will use: checked to be an http or https URL (curl would
// otherwise guess a scheme for "host/path", and an empty base URL would make
// the route alone look like a host name).
struct PortalUrl {
  std::string shown;
  std::vector<std::string> secrets;
};

PortalUrl CheckUrl(const std::string& url) {
  PortalUrl checked{ShownUrl(url), {}};
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) throw Error("Sem memória para a URL do portal");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    throw Error("URL do portal inválida: \"" + checked.shown + "\" (" + curl_url_strerror(rc) + ")");
  }
  char* scheme = nullptr;
  std::string scheme_text;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    scheme_text = scheme;
    curl_free(scheme);
  }
  if (scheme_text != "http" && scheme_text != "https") {
    throw Error("URL do portal sem http:// ou https://: \"" + checked.shown + "\"");
  }
  checked.secrets = UrlSecrets(u.get());
  return checked;
}

// The file part is fed from the buffer we read, without a copy inside curl;
// the seek lets curl send it again when a 307/308 repeats the POST.
struct BodySource {
  const std::string* data;
  size_t pos = 0;
};

size_t ReadBody(char* buffer, size_t size, size_t nitems, void* arg) {
  auto* src = static_cast<BodySource*>(arg);
  size_t n = std::min(size * nitems, src->data->size() - src->pos);
  std::memcpy(buffer, src->data->data() + src->pos, n);
  src->pos += n;
  return n;
}

int SeekBody(void* arg, curl_off_t offset, int origin) {
  auto* src = static_cast<BodySource*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > src->data->size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  src->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// curl's own low-speed check averages over a few seconds, so it fires some
// seconds late; this one aborts exactly when nothing moved for stall_s.
// An answer that trickles in, a few bytes at a time, never stalls; it must
// still be complete within stall_s of its first byte (a portal answer is a
// few bytes of JSON), or the run would wait on it for days.
struct StallWatch {
  long stall_s;
  const std::stop_token* stop = nullptr;
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point answer_began{};
  curl_off_t down = -1, up = -1;
  bool stalled = false;
  bool trickled = false;
};

int OnProgress(void* arg, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* w = static_cast<StallWatch*>(arg);
  if (w->stop && w->stop->stop_requested()) return 1;
  const auto now = std::chrono::steady_clock::now();
  const auto limit = std::chrono::seconds(w->stall_s);
  // The counters start again at zero for each request of a redirect chain.
  if (dlnow > 0 && (w->down <= 0 || dlnow < w->down)) w->answer_began = now;
  if (dlnow > 0 && now - w->answer_began >= limit) {
    w->trickled = true;
    return 1;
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

// The one place where a failed exchange becomes our error.
[[noreturn]] void ThrowCurl(CURLcode code, const char* errbuf, const PortalUrl& url, const StallWatch& watch,
                           const Answer& answer) {
  std::string detail = curl_easy_strerror(code);
  if (code == CURLE_ABORTED_BY_CALLBACK && watch.stop && watch.stop->stop_requested()) {
    detail = kStoppedDetail;
  } else if (code == CURLE_WRITE_ERROR && answer.too_big) {
    detail = "resposta do portal maior que " + std::to_string(kMaxAnswerBytes >> 20) + " MiB";
  } else if (code == CURLE_ABORTED_BY_CALLBACK && watch.stalled) {
    detail = std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + " (nenhum dado trafegou em " +
             std::to_string(watch.stall_s) + " s)";
  } else if (code == CURLE_ABORTED_BY_CALLBACK && watch.trickled) {
    detail = std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) + " (a resposta do portal não terminou em " +
             std::to_string(watch.stall_s) + " s)";
  } else if (errbuf && *errbuf && detail != errbuf) {
    detail += " (" + std::string(errbuf) + ")";
  }
  throw Error(Scrub("Falha no envio para " + url.shown + ": " + detail, url.secrets));
}

// Runs the transfer on the client's multi handle, so that a stop request from
// another thread can wake the wait (curl_multi_wakeup) instead of waiting for
// curl's next progress call.
CURLcode Perform(CURLM* multi, CURL* h, const std::stop_token& stop) {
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

// On Windows a configured folder is written with "\" (and may hold "/");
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
  // Holds the live connections between uploads.
  CURLM* multi = nullptr;
  CURL* curl = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
};

UploadClient::UploadClient(UploadOptions options, std::stop_token stop) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
  impl_->stop = std::move(stop);
  impl_->multi = curl_multi_init();
  impl_->curl = curl_easy_init();
  if (!impl_->multi || !impl_->curl) {
    curl_easy_cleanup(impl_->curl);
    curl_multi_cleanup(impl_->multi);
    throw Error("Não foi possível criar o cliente HTTP");
  }
}

UploadClient::~UploadClient() {
  curl_easy_cleanup(impl_->curl);
  curl_multi_cleanup(impl_->multi);
}

bool UploadClient::UploadXML(const std::string& url, std::string_view key, const std::string& path,
                              const std::string& filename) {
  return Upload(url, key, path, filename).accepted;
}

UploadResult UploadClient::Upload(const std::string& url, std::string_view key, const std::string& path,
                                    const std::string& filename) {
  const PortalUrl checked = CheckUrl(url);
  std::string content;
  if (!ReadWholeFile(path, content)) ThrowErrno("Unable to read " + path, ENOENT);

  CURL* h = impl_->curl;
  // Forget the previous upload's options; live connections stay.
  curl_easy_reset(h);

  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(h));
  curl_mimepart* key_part = curl_mime_addpart(mime.get());
  curl_mime_name(key_part, "key");
  curl_mime_data(key_part, key.data(), key.size());
  BodySource source{&content};
  curl_mimepart* file_part = curl_mime_addpart(mime.get());
  curl_mime_name(file_part, "file");
  curl_mime_filename(file_part, filename.c_str());
  curl_mime_type(file_part, kXmlMediaType);
  curl_mime_data_cb(file_part, static_cast<curl_off_t>(content.size()), ReadBody, SeekBody, nullptr, &source);

  // An empty "Expect:" stops curl from asking for 100-continue on big bodies.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Expect:"));

  Answer answer;
  impl_->errbuf[0] = '\0';
  const UploadOptions& o = impl_->options;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, impl_->errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_POSTREDIR, 0L);  // 301/302/303 become a GET; 307/308 repeat the POST
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_s);
  StallWatch watch{o.stall_timeout_s, &impl_->stop};
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteAnswer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);

  CURLcode rc = Perform(impl_->multi, h, impl_->stop);
  // The handle must not keep pointers into this call's objects.
  curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) ThrowCurl(rc, impl_->errbuf, checked, watch, answer);
  UploadResult result;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.http_status);
  PortalAnswer read = ParsePortalAnswer(answer.body);
  if (read.kind == PortalAnswer::kNotObject) throw Error("Invalid class typecast");
  result.accepted = read.kind == PortalAnswer::kAccepted;
  if (!result.accepted) result.answer = std::move(read.shown);
  return result;
}

bool UploadXML(const std::string& url, std::string_view key, const std::string& path,
               const std::string& filename) {
  UploadClient client;
  return client.UploadXML(url, key, path, filename);
}

}  // namespace sz
