#include "sync/upload.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "config/errors.h"
#include "config/file_util.h"
#include "platform/net.h"
#include "sync/portal_answer.h"
#include "sync/portal_pause.h"
#include "sync/proxy.h"
#include "sync/secrets.h"
#include "sync/upload_exchange.h"
#include "sync/upload_failure.h"
#include "sync/upload_url.h"

namespace sz {

using http::Answer;
using http::BodySource;
using http::HeadWatch;
using http::PortalUrl;
using http::StallWatch;

namespace {

constexpr char kUserAgent[] = "SyncZelcora/" SZ_VERSION;
// curl's own table gives this type for ".xml"; set it outright so the part
// never depends on how the name ends.
constexpr char kXmlMediaType[] = "application/xml";
constexpr int kMaxRedirects = 5;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Form = std::unique_ptr<curl_mime, MimeDeleter>;
using Headers = std::unique_ptr<curl_slist, SlistDeleter>;

// The multipart body: the field "key" and the file part "file", fed from
// `source` under the name `filename`.
Form BuildForm(CURL* h, std::string_view key, BodySource& source, const std::string& filename) {
  Form mime(curl_mime_init(h));
  curl_mimepart* key_part = curl_mime_addpart(mime.get());
  curl_mime_name(key_part, "key");
  curl_mime_data(key_part, key.data(), key.size());
  curl_mimepart* file_part = curl_mime_addpart(mime.get());
  curl_mime_name(file_part, "file");
  curl_mime_filename(file_part, filename.c_str());
  curl_mime_type(file_part, kXmlMediaType);
  curl_mime_data_cb(file_part, static_cast<curl_off_t>(source.data->size()), http::ReadBody, http::SeekBody,
                    nullptr, &source);
  return mime;
}

// Every curl option an upload keeps through its redirects: the one place
// where the handle is told how to connect, what to trust and what to send.
// The options that change with each request (URL, time left, the watches)
// are set in Impl::Request.
void SetCurlOptions(CURL* h, const UploadOptions& o, curl_mime* mime, curl_slist* headers, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  // Redirects are judged here, one by one (see the header).
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, http::OnProgress);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Schannel (Windows) checks whether the certificate was revoked and, by
  // default, fails when the revocation servers cannot be reached, as behind
  // many office proxies and firewalls: a check that cannot be made does not
  // fail the upload (a certificate known to be revoked still does). Other
  // TLS back-ends ignore the option.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (!o.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, http::WriteAnswer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, http::OnHeader);
}

// The handle must not keep pointers into one upload's objects.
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
};

// What one request of an upload brought back.
struct Reply {
  long status = 0;
  const char* location = nullptr;  // a redirect's target (owned by the handle)
  Answer answer;
  HeadWatch head;
  curl_socket_t socket = CURL_SOCKET_BAD;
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
    if (it == urls.end()) it = urls.emplace(text, http::ParseUrl(text, secrets)).first;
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
  // One request of the upload whose error text begins with `failed`: sends
  // the body from its start to `url` within `left`; throws Error for a
  // failed exchange.
  void Request(const PortalUrl& url, BodySource& source, std::chrono::milliseconds left, const std::string& failed,
               Reply& reply);
  // The portal's final answer (no redirect) to the request in `reply`.
  UploadResult Final(Reply& reply, const std::string& failed);
  // The exchange of one upload, redirects included. `clean`: it ended in an
  // acceptance on the first request.
  UploadResult Exchange(const PortalUrl& first, BodySource& source, bool& clean);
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

void UploadClient::Impl::Request(const PortalUrl& url, BodySource& source, std::chrono::milliseconds left,
                                 const std::string& failed, Reply& reply) {
  CURL* h = curl;
  StallWatch watch{options.stall_timeout_s, options.min_upload_bytes_per_s, options.speed_window_s, &stop};
  reply.head.h = h;
  source.handle = h;
  source.pos = 0;
  source.may_rewind = true;
  source.rewind_refused = false;
  errbuf[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, url.text.c_str());
  const ProxyChoice& proxy = Proxy(url.text);
  ApplyProxy(h, proxy);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.answer);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.head);

  const CURLcode rc = http::Perform(multi, h, stop, &reply.socket);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  // A proxy's failure is no answer of the portal's: every document would
  // meet it.
  if (const std::string said = ProxyFailure(h, rc, proxy); !said.empty() && !stop.stop_requested()) {
    Fail(ErrorKind::kPortalUnreachable, failed + said + (rc == CURLE_OK ? "" : " - " + std::string(curl_easy_strerror(rc))));
  }
  if (rc != CURLE_OK) {
    curl_off_t pretransfer_us = 0;
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
    const bool connected = pretransfer_us > 0;
    if (source.rewind_refused) {
      // The reused connection closed with no answer after the document
      // went out: said as such, not as the repeat that was refused.
      Fail(ErrorKind::kPortalConnectionLost,
           failed + "a conexão mantida caiu antes da resposta; o documento não foi reenviado");
    }
    Fail(http::FailureKind(rc, connected, watch),
         failed + http::FailureDetail(rc, errbuf, watch, reply.answer, options, connected));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &reply.location);
}

UploadResult UploadClient::Impl::Final(Reply& reply, const std::string& failed) {
  if (reply.head.early) {
    Fail(ErrorKind::kPortal, failed + "o portal respondeu antes de receber o documento inteiro; "
                                      "a resposta não é deste envio");
  }
  UploadResult result;
  result.http_status = reply.status;
  if (AsksToSlowDown(reply.status, reply.head.has_retry_after)) {
    // Neither an acceptance nor a refusal, whatever the body says.
    result.slow_down = true;
    result.retry_after = Said(reply.head.retry_after);
    return result;
  }
  PortalAnswer read = ParsePortalAnswer(reply.answer.body);
  if (read.kind == PortalAnswer::kNotObject) Fail(ErrorKind::kPortal, "Invalid class typecast");
  // Only a success status accepts: an error page that says "100" is a
  // refusal.
  result.accepted = read.kind == PortalAnswer::kAccepted && reply.status >= 200 && reply.status < 300;
  if (!result.accepted) result.answer = Said(std::move(read.shown));
  kept = reply.socket;
  return result;
}

UploadResult UploadClient::Impl::Exchange(const PortalUrl& first, BodySource& source, bool& clean) {
  const auto began = std::chrono::steady_clock::now();
  const auto cap = std::chrono::seconds(options.transfer_cap_s);
  const std::string failed = "Falha no envio para " + first.shown + ": ";
  PortalUrl current = first;
  for (int redirects = 0;; ++redirects) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(cap - (std::chrono::steady_clock::now() - began));
    if (left.count() <= 0) {
      Fail(ErrorKind::kPortalTimedOut, failed + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) +
                                           " (o envio do documento passou de " +
                                           std::to_string(options.transfer_cap_s) + " s)");
    }
    Reply reply;
    Request(current, source, left, failed, reply);
    if (!http::IsRedirect(reply.status) || !reply.location) {
      UploadResult result = Final(reply, failed);
      clean = result.accepted && redirects == 0;
      return result;
    }
    PortalUrl next = http::ParseUrl(http::WithCredentials(current, reply.location), secrets);
    const std::string refusal = http::RedirectRefusal(reply.status, current, next);
    if (!refusal.empty()) {
      UploadResult result;
      result.http_status = reply.status;
      result.answer = Said("redirecionamento de " + current.shown + " para " + next.shown + " recusado (" +
                           refusal + ")");
      return result;
    }
    if (redirects == kMaxRedirects) {
      Fail(ErrorKind::kPortal, failed + curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS) + " (Maximum (" +
                                   std::to_string(kMaxRedirects) + ") redirects followed)");
    }
    current = std::move(next);
  }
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
  BodySource source{&content};
  Form mime = BuildForm(h, key, source, filename);
  // An empty "Expect:" stops curl from asking for 100-continue on big bodies.
  Headers headers(curl_slist_append(nullptr, "Expect:"));
  SetCurlOptions(h, m.options, mime.get(), headers.get(), m.errbuf);
  Unhook unhook{h};
  return m.Exchange(first, source, close_unless_clean.clean);
}

bool UploadXML(const std::string& url, std::string_view key, const std::string& path,
               const std::string& filename) {
  UploadClient client;
  return client.UploadXML(url, key, path, filename);
}

}  // namespace sz
