// The upload to the portal: one HTTP POST of a multipart/form-data body with
// the field "key" and the file part "file", and the reading of the answer.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "config/errors.h"
#include "config/settings.h"

namespace sz {

// The value sent in the "key" field when the settings name none.
inline constexpr std::string_view kDefaultUploadKey = Setting("WEBSERVICE", "Key").row().default_value;

// The name the portal sees for a document: the configured folder's last
// component followed by the path below it, as the scan built it.
//   folder "/srv/XML/NFe", path "/srv/XML/NFe/2024/doc.xml" -> "NFe/2024/doc.xml"
//   folder "/srv/XML/NFe/", path "/srv/XML/NFe//2024/doc.xml" -> "/2024/doc.xml"
std::string UploadFileName(std::string_view folder, std::string_view path);

struct UploadOptions {
  long connect_timeout_s = 60;
  // A transfer that makes no progress for this long is aborted.
  long stall_timeout_s = 60;
  // While the document is being sent it must move at least this fast on
  // average over each window of speed_window_s (0: no floor), so a portal
  // that reads a few bytes at a time cannot hold the run.
  long min_upload_bytes_per_s = 1024;
  long speed_window_s = 60;
  // One document's whole exchange, redirects included, ends within this.
  long transfer_cap_s = 600;
  // Extra CA bundle to trust (tests); empty uses the system's.
  std::string ca_file;
  // WEBSERVICE/Proxy as written (see sync/proxy.h): empty, the system's
  // proxy; "DIRETO", none; otherwise the proxy to use.
  std::string proxy;
};

// How the portal answered one upload.
struct UploadResult {
  bool accepted = false;
  long http_status = 0;  // of the answer read (a redirect refused: its own)
  // For a refusal, what the portal said on one line (PortalAnswer::shown):
  // its msg, the object without msg as compact JSON, or the first 200
  // characters of a body that is not JSON; for a redirect refused, its
  // target and why. Never holds a secret (see Secrets).
  std::string answer;
  // The portal asked to slow down instead of answering (see
  // portal_pause.h): the document was not taken, and `answer` is empty.
  bool slow_down = false;
  std::string retry_after;  // that answer's Retry-After header ("" when none)
};

// One HTTP client for a run: keeps the connection to the portal alive between
// uploads; keeps no cookies. Use from one thread at a time; only the stop
// request comes from another thread: it aborts an upload in flight at once
// (the upload then throws Error) and makes every later upload throw too.
//
// Only an answer to the POST that carried the document can accept it: a 2xx
// status whose body accepts (see portal_answer.h), read after the whole
// request was written, on a connection that held nothing unread when the
// request began. A connection is kept for the next upload only after such an
// acceptance; any refusal, failure or redirect closes every connection.
// Redirects are followed by the client itself: a 307 or 308 to the same
// origin (scheme, host and port), or from http on port 80 to https on port
// 443 of the same host, repeats the same POST, at most five in a row; a 301,
// 302 or 303 (which would turn the POST into a GET) and a redirect anywhere
// else are refusals that name their target. Nothing the client returns or
// raises holds the URL's credentials or the upload key (see Secrets).
class UploadClient {
 public:
  explicit UploadClient(UploadOptions options = {}, std::stop_token stop = {});
  ~UploadClient();
  UploadClient(const UploadClient&) = delete;
  UploadClient& operator=(const UploadClient&) = delete;

  // Posts `key` and the file at `path` (sent with the name `filename`) to
  // `url`. Returns true when the portal accepted it (see portal_answer.h).
  // Throws Error of kind kPortalUnreachable when the portal cannot be
  // reached at all (a bad URL, a name that does not resolve, a refused
  // connection, TLS, or a connection or TLS handshake not made in time,
  // whichever time limit met it; a proxy that cannot be used, reached or
  // passed, its 407 included, named as the proxy: see sync/proxy.h), so
  // that every document would fail alike;
  // for a failure of this document's exchange once under way,
  // kPortalConnectionLost (closed or reset), kPortalTimedOut (a time limit)
  // or kPortal (too many redirects, an answer that is not a JSON object or
  // came before the document was sent); kNotFound or kIo when the file
  // cannot be read.
  bool UploadXML(const std::string& url, std::string_view key, const std::string& path,
                 const std::string& filename);
  // The same, with the answer's status and text for reporting a refusal.
  UploadResult Upload(const std::string& url, std::string_view key, const std::string& path,
                       const std::string& filename);
  // The same with the document's bytes already read.
  UploadResult UploadContent(const std::string& url, std::string_view key, const std::string& content,
                              const std::string& filename);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One upload with a client of its own.
bool UploadXML(const std::string& url, std::string_view key, const std::string& path,
               const std::string& filename);

}  // namespace sz
