// The upload to the portal: one HTTP POST of a multipart/form-data body with
// the field "key" and the file part "file", and the reading of the answer.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace sz {

// The value sent in the "key" field when the settings name none.
inline constexpr std::string_view kDefaultUploadKey = "KestrelMX";

// The name the portal sees for a document: the configured folder's last
// component followed by the path below it, as the scan built it.
//   folder "/srv/XML/NFe", path "/srv/XML/NFe/2024/doc.xml" -> "NFe/2024/doc.xml"
//   folder "/srv/XML/NFe/", path "/srv/XML/NFe//2024/doc.xml" -> "/2024/doc.xml"
std::string UploadFileName(std::string_view folder, std::string_view path);

struct UploadOptions {
  long connect_timeout_s = 60;
  // A transfer that makes no progress for this long is aborted.
  long stall_timeout_s = 60;
  // Extra CA bundle to trust (tests); empty uses the system's.
  std::string ca_file;
};

// How the portal answered one upload.
struct UploadResult {
  bool accepted = false;
  long http_status = 0;  // of the last answer, after redirects
  // For a refusal, what the portal said on one line (PortalAnswer::shown):
  // its msg, the object without msg as compact JSON, or the first 200
  // characters of a body that is not JSON.
  std::string answer;
};

// One HTTP client for a run: keeps the connection to the portal alive between
// uploads; keeps no cookies. Use from one thread at a time; only the stop
// request comes from another thread: it aborts an upload in flight at once
// (the upload then throws Error) and makes every later upload throw too.
class UploadClient {
 public:
  explicit UploadClient(UploadOptions options = {}, std::stop_token stop = {});
  ~UploadClient();
  UploadClient(const UploadClient&) = delete;
  UploadClient& operator=(const UploadClient&) = delete;

  // Posts `key` and the file at `path` (sent with the name `filename`) to
  // `url`. Returns true when the portal accepted it (see portal_answer.h).
  // Throws Error for failures of the exchange (resolution, refused
  // connection, time-outs, TLS, bad URL, too many redirects), of kind
  // kNotFound or kIo when the file cannot be read.
  bool UploadXML(const std::string& url, std::string_view key, const std::string& path,
                 const std::string& filename);
  // The same, with the answer's status and text for reporting a refusal.
  UploadResult Upload(const std::string& url, std::string_view key, const std::string& path,
                       const std::string& filename);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One upload with a client of its own.
bool UploadXML(const std::string& url, std::string_view key, const std::string& path,
               const std::string& filename);

}  // namespace sz
