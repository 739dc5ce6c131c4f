// The portal's URL as the upload client uses it: parsed
// once with curl's URL parser, its credentials kept out of every message,
// and the rule for which redirects the same POST may follow.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "sync/secrets.h"

namespace sz::http {

// A URL in curl's parser, freed with it.
struct UrlHandle {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u{curl_url(), curl_url_cleanup};

  // One part of it ("" when it has none).
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), part, &text, flags) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  }
};

// ASCII letters in lower case (scheme and host names).
std::string Lower(std::string_view s);

// A URL parsed once: what the client needs to use it, to show it, and to
// keep its credentials out of every message (they go into `secrets`).
struct PortalUrl {
  std::string text;            // as given
  std::string shown;           // without user name and password
  std::string scheme;          // lower case
  std::string host;            // lower case
  std::string port;            // the scheme's own when the URL names none
  std::string user, password;  // as written in the URL (still %-encoded)
  std::string problem;         // why it cannot be used ("" when it can)
};

// Throws Error when curl cannot allocate a URL handle; a URL that cannot be
// used comes back with `problem` set.
PortalUrl ParseUrl(const std::string& url, Secrets& secrets);

// The URL a redirect from `from` to `location` leads to, with the
// credentials of `from` carried over when the target names none (it is
// followed only to the same origin, see RedirectRefusal).
std::string WithCredentials(const PortalUrl& from, const char* location);

// Why a redirect from `from` to `to` (answered with `status`) is not
// followed, or "" when the same POST may go there: to the same origin
// (scheme, host and port), or from http on port 80 to https on port 443 of
// the same host. Anything else would hand the document, the key and the
// URL's credentials to another service.
std::string RedirectRefusal(long status, const PortalUrl& from, const PortalUrl& to);

bool IsRedirect(long status);

}  // namespace sz::http
