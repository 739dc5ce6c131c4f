/*
 * Decides which proxy, if any, an upload uses, and says what a failed exchange owes to that proxy.
 * ProxyFor asks the system only when the setting is blank. It then passes ChooseProxy the system's
 * answer, kept per URL for a minute. ChooseProxy returns direct for "DIRETO" and reads an explicit
 * setting as it stands. Otherwise it takes the system's entry for the target's scheme, unless the
 * target's host is on the bypass list. ReadProxy parses through libcurl's URL API and registers
 * any credentials in `secrets` before any message is built. ApplyProxy then sets a handle's
 * options from the choice, and ProxyFailure reads that handle's info after the exchange.
 */
#include "sync/proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "sync/upload_url.h"

namespace sz {

namespace {

using http::Lower;
using CurlUrl = http::UrlHandle;

// Casting to unsigned char keeps isspace defined for bytes above 127.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The non-empty pieces of `list` between any of `separators`.
std::vector<std::string_view> Split(std::string_view list, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The `<=` lets a last piece that runs to the end be taken. Empty pieces are skipped, so "a;;b"
  // gives "a" and "b". Once start passes the size, the loop ends.
  while (start <= list.size()) {
    size_t end = list.find_first_of(separators, start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// `pattern` with '*' standing for any run of characters, as a whole.
bool Glob(std::string_view pattern, std::string_view text) {
  // Recursive and case-sensitive. A '*' tries every suffix of `text`, the empty one included, so
  // "*.corp" against "a.corp" fails at skip 0 and matches at skip 1.
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (size_t skip = 0; skip <= text.size(); ++skip) {
      if (Glob(pattern.substr(1), text.substr(skip))) return true;
    }
    return false;
  }
  return !text.empty() && pattern.front() == text.front() && Glob(pattern.substr(1), text.substr(1));
}

bool ParseIpv4(std::string_view text, uint32_t& out) {
  unsigned a, b, c, d;
  char tail;
  const std::string s(text);
  if (std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  out = (a << 24) | (b << 16) | (c << 8) | d;
  return true;
}

// "10.0.0.0/8" holds `host` (an IPv4 address).
bool InCidr(std::string_view host, std::string_view entry) {
  const size_t slash = entry.find('/');
  uint32_t net, addr;
  // A host that is not an IPv4 literal never matches a CIDR entry.
  if (slash == std::string_view::npos || !ParseIpv4(entry.substr(0, slash), net) || !ParseIpv4(host, addr)) {
    return false;
  }
  const std::string bits(entry.substr(slash + 1));
  // Only one or two digits are accepted, which keeps stoi from overflowing.
  if (bits.empty() || bits.size() > 2 || !std::all_of(bits.begin(), bits.end(), ::isdigit)) return false;
  const int n = std::stoi(bits);
  if (n > 32) return false;
  const uint32_t mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  return (net & mask) == (addr & mask);
}

bool WindowsBypass(std::string_view host, std::string_view entry) {
  // "<local>" matches plain names only; a dot or a colon marks a dotted name or an IPv6 literal.
  if (entry == "<local>") return host.find_first_of(".:") == std::string_view::npos;
  if (size_t scheme = entry.find("://"); scheme != std::string_view::npos) entry.remove_prefix(scheme + 3);
  // The entry is lower-cased to match the already lower-case host. "*.corp.local" matches
  // "a.corp.local" but not "corp.local".
  return Glob(Lower(entry), host);
}

bool NoProxyBypass(std::string_view host, std::string_view entry) {
  // Follows the no_proxy style: "*" bypasses everything and an entry with a slash is a CIDR range.
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) return InCidr(host, entry);
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
  // "*.x" loses the star here and its dot on the next line, so "*.x", ".x" and "x" all mean the
  // same.
  if (entry.substr(0, 2) == "*.") entry.remove_prefix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  const std::string name = Lower(entry);
  if (name.empty()) return false;
  if (host == name) return true;
  // A suffix counts only at a label boundary: "example.com" matches "a.example.com" but not
  // "badexample.com".
  return host.size() > name.size() && host.substr(host.size() - name.size()) == name &&
         host[host.size() - name.size() - 1] == '.';
}

// `text` read as a proxy URL; "host:port" is taken as http.
ProxyChoice ReadProxy(std::string_view text, std::string source, Secrets& secrets) {
  ProxyChoice p;
  p.source = std::move(source);
  std::string url(Trim(text));
  if (url.find("://") == std::string::npos) url = "http://" + url;
  CurlUrl h;
  // When parsing fails, everything before the last '@' is registered whole and as user and
  // password, so Scrub hides it in the echoed text.
  if (!h.u || curl_url_set(h.u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    // Whatever stood before an "@" may be a password.
    const size_t start = url.find("://") + 3, at = url.rfind('@');
    if (at != std::string::npos && at > start) {
      const std::string userinfo = url.substr(start, at - start);
      secrets.Add(userinfo);
      if (size_t colon = userinfo.find(':'); colon != std::string::npos) {
        secrets.Add(userinfo.substr(0, colon));
        secrets.Add(userinfo.substr(colon + 1));
      }
    }
    p.problem = "proxy inválido em " + p.source + ": \"" + secrets.Scrub(std::string(Trim(text))) + "\"";
    return p;
  }
  // Both the raw and the URL-decoded forms are registered, since either may turn up in later text.
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD}) {
    secrets.Add(h.Get(part));
    secrets.Add(h.Get(part, CURLU_URLDECODE));
  }
  const std::string scheme = Lower(h.Get(CURLUPART_SCHEME));
  const std::string port = h.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.shown = scheme + "://" + h.Get(CURLUPART_HOST) + (port.empty() ? "" : ":" + port);
  static const char* const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  // For an unsupported scheme, `url` stays empty and `shown` is cleared; `problem` says why.
  if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes)) {
    p.problem = "proxy inválido em " + p.source + ": \"" + p.shown + "\" (use http://, https:// ou socks5://)";
    p.shown.clear();
    return p;
  }
  p.url = h.Get(CURLUPART_URL);
  return p;
}

}  // namespace

std::string ProxyForScheme(std::string_view list, std::string_view scheme) {
  std::string plain, socks;
  for (std::string_view entry : Split(list, "; \t\r\n")) {
    const size_t eq = entry.find('=');
    // An entry with no '=', or whose '=' comes after "://" (inside a URL), serves every scheme.
    // Only the first such entry is kept.
    if (eq == std::string_view::npos || entry.find("://") < eq) {
      if (plain.empty()) plain = entry;
      continue;
    }
    const std::string name = Lower(entry.substr(0, eq));
    const std::string_view value = entry.substr(eq + 1);
    if (value.empty()) continue;
    // An entry named for the scheme wins at once, ahead of any plain or socks entry.
    // "http=p1:80;https=p2:443" asked for "ftp" gives "".
    if (name == Lower(scheme)) return std::string(value);
    if (name == "socks" && socks.empty()) socks = "socks4://" + std::string(value);
  }
  // A plain entry is preferred; a "socks=" entry is used only when there is none.
  return plain.empty() ? socks : plain;
}

bool Bypassed(std::string_view host, std::string_view bypass, platform::BypassStyle style) {
  const bool windows = style == platform::BypassStyle::kWindows;
  // A Windows bypass list is separated by ';', a no_proxy list by ','; whitespace separates both.
  for (std::string_view entry : Split(bypass, windows ? "; \t\r\n" : ", \t\r\n")) {
    if (windows ? WindowsBypass(host, entry) : NoProxyBypass(host, entry)) return true;
  }
  return false;
}

ProxyChoice ChooseProxy(std::string_view setting, const std::string& url, const platform::SystemProxy& system,
                        Secrets& secrets) {
  setting = Trim(setting);
  // Compared lower-cased, so "direto" also means direct. A default ProxyChoice has an empty url,
  // which means connect directly.
  if (Lower(setting) == Lower(kDirectProxySetting)) return {};
  // An explicit setting is not checked against any bypass list.
  if (!setting.empty()) return ReadProxy(setting, "WEBSERVICE/Proxy", secrets);
  CurlUrl target;
  // A target URL libcurl cannot parse goes direct.
  if (!target.u || curl_url_set(target.u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string host = Lower(target.Get(CURLUPART_HOST));
  // Brackets are stripped from an IPv6 host so that bypass entries compare with the bare address.
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const std::string entry =
      system.style == platform::BypassStyle::kWindows
          ? ProxyForScheme(system.proxies, Lower(target.Get(CURLUPART_SCHEME)))
          : std::string(Trim(system.proxies));
  // No entry, or a bypassed host, means connect directly.
  if (entry.empty() || Bypassed(host, system.bypass, system.style)) return {};
  ProxyChoice p = ReadProxy(entry, system.source, secrets);
  // The user's own credentials are used only when the system allows them and the proxy URL carries
  // none ('@').
  p.user_credentials = system.user_credentials && p.url.find('@') == std::string::npos;
  return p;
}

namespace {

// How long the system's answer for an address is kept: the uploads in flight
// at once (each its own client) ask for the same origin together, and an
// automatic configuration script is fetched and run once for all of them,
// so that they go the same way; a changed setting counts from a minute on.
constexpr std::chrono::seconds kSystemAnswerKept{60};

// The map and mutex are shared by every thread. The lock is held across the system call, so
// concurrent callers wait and reuse one answer, though lookups for different URLs are serialized
// too. An entry is replaced once it is 60 seconds old.
platform::SystemProxy SystemProxyKept(const std::string& url) {
  static std::mutex mutex;
  static std::map<std::string, std::pair<std::chrono::steady_clock::time_point, platform::SystemProxy>> kept;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  auto it = kept.find(url);
  if (it == kept.end() || now - it->second.first >= kSystemAnswerKept) {
    it = kept.insert_or_assign(url, std::make_pair(now, platform::SystemProxyFor(url))).first;
  }
  return it->second.second;
}

}  // namespace

ProxyChoice ProxyFor(std::string_view setting, const std::string& url, Secrets& secrets) {
  // A default SystemProxy is passed here, and ChooseProxy returns before reading it whenever the
  // setting is not blank.
  if (!Trim(setting).empty()) return ChooseProxy(setting, url, {}, secrets);
  return ChooseProxy(setting, url, SystemProxyKept(url), secrets);
}

std::string UserCredentialSchemes() {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  // Without SSPI no scheme is offered. With SPNEGO and NTLM both present the result is "Negotiate,
  // NTLM".
  if (!v || !(v->features & CURL_VERSION_SSPI)) return {};
  std::string out;
  if (v->features & CURL_VERSION_SPNEGO) out = "Negotiate";
  if (v->features & CURL_VERSION_NTLM) out += out.empty() ? "NTLM" : ", NTLM";
  return out;
}

void ApplyProxy(void* handle, const ProxyChoice& proxy) {
  CURL* h = static_cast<CURL*>(handle);
  // An empty proxy turns off libcurl's own use of the environment too.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.url.c_str());
  // The options below concern only a proxy in use.
  if (proxy.url.empty()) return;
  // The bypass list was read already: libcurl must not apply no_proxy again
  // (a proxy named in the settings goes around nothing).
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // The proxy's answer to CONNECT is not the portal's: the answer checks
  // see only the portal's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (proxy.user_credentials) {
    // The logged-on user's own credentials, through the system (SSPI).
    curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, ":");
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
  } else {
    // CURLAUTH_ANY lets libcurl pick whatever the proxy offers, using the credentials in the URL.
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  }
}

std::string ProxyFailure(void* handle, int code, const ProxyChoice& proxy) {
  // With no proxy, nothing is blamed on one.
  if (proxy.url.empty()) return {};
  CURL* h = static_cast<CURL*>(handle);
  const auto rc = static_cast<CURLcode>(code);
  // Zero-initialized so that a field libcurl does not fill reads as "no answer".
  long connect_code = 0, status = 0;
  curl_off_t connected_us = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
  const std::string name = "o proxy " + proxy.shown;
  // A 407 is the proxy's by definition, whether curl then gave up or
  // could not send the document again for a second try.
  if (connect_code == 407 || status == 407) {
    return name + " recusou o envio (HTTP 407: o proxy exige autenticação que não foi aceita)";
  }
  // A CONNECT answer of 500 or above means the proxy could not reach the portal (e.g. 502); 300 to
  // 499 means it refused the tunnel.
  if (connect_code >= 500) {
    return name + " não conseguiu conectar ao portal (HTTP " + std::to_string(connect_code) + ")";
  }
  if (connect_code >= 300) {
    return name + " recusou a conexão com o portal (HTTP " + std::to_string(connect_code) + ")";
  }
  if (rc == CURLE_COULDNT_RESOLVE_PROXY) return "endereço do proxy " + proxy.shown + " não encontrado";
  // Once a connection completed, a later timeout or refusal belongs to the portal, not to the
  // proxy.
  if (connected_us > 0) return {};
  if (rc == CURLE_COULDNT_CONNECT) return "não foi possível conectar ao proxy " + proxy.shown + " (fora do ar ou bloqueado)";
  if (rc == CURLE_OPERATION_TIMEDOUT) return name + " não respondeu a tempo";
  return {};
}

}  // namespace sz
