#include "sync/upload_url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <string_view>

#include "config/errors.h"

namespace sz::http {

namespace {

// The text between "scheme://" (or the start) and the last "@": what a URL
// that curl cannot parse may hold as credentials.
std::string_view RawUserInfo(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return {};
  return url.substr(start, at - start);
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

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

std::string WithCredentials(const PortalUrl& from, const char* location) {
  UrlHandle h;
  if (!h.u || curl_url_set(h.u.get(), CURLUPART_URL, location, 0) != CURLUE_OK) return location;
  if (!from.user.empty() && h.Get(CURLUPART_USER).empty()) {
    curl_url_set(h.u.get(), CURLUPART_USER, from.user.c_str(), 0);
    if (!from.password.empty()) curl_url_set(h.u.get(), CURLUPART_PASSWORD, from.password.c_str(), 0);
  }
  return h.Get(CURLUPART_URL);
}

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

}  // namespace sz::http
