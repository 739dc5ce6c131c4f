// The portal's URL as the upload client uses it (upload.cc only): parsed
// once with curl's URL parser, its credentials kept out of every message,
// and the rule for which redirects the same POST may follow.
#pragma once

#include <string>

#include "sync/secrets.h"

namespace sz::http {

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
