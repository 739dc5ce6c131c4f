// What one HTTP exchange of the upload client is made of (upload.cc only):
// the document fed to curl, the time limits curl's own options cannot
// express, the answer and its head as they arrive, and the transfer run on a
// multi handle a stop request can wake.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

namespace sz::http {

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

size_t ReadBody(char* buffer, size_t size, size_t nitems, void* arg);
int SeekBody(void* arg, curl_off_t offset, int origin);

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

// CURLOPT_XFERINFOFUNCTION with a StallWatch.
int OnProgress(void* arg, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

// ---------------------------------------------------------- the answer

// A portal answer is a few bytes of JSON; a body past this size (an endless
// stream, a misdirected download) ends the exchange instead of filling memory.
inline constexpr size_t kMaxAnswerBytes = 16u << 20;

struct Answer {
  std::string body;
  bool too_big = false;
};

// CURLOPT_WRITEFUNCTION with an Answer.
size_t WriteAnswer(char* data, size_t size, size_t nmemb, void* arg);

// An answer counts only when it came after the whole request was written: a
// status line read while the document was still going out belongs to
// something else (a stale answer left on the connection, a proxy's own).
// The Retry-After header of the last answer read is kept too.
struct HeadWatch {
  CURL* h = nullptr;
  bool early = false;  // a final status line came before the body was sent
  bool has_retry_after = false;
  std::string retry_after;  // its value, blanks around it taken away
};

// CURLOPT_HEADERFUNCTION with a HeadWatch.
size_t OnHeader(char* data, size_t size, size_t nitems, void* arg);

// -------------------------------------------------------- the transfer

// Runs the transfer on the client's multi handle, so that a stop request from
// another thread can wake the wait (curl_multi_wakeup) instead of waiting for
// curl's next progress call.
// `*socket`: the connection the transfer used, while curl keeps it for the
// next one (CURL_SOCKET_BAD when it does not).
CURLcode Perform(CURLM* multi, CURL* h, const std::stop_token& stop, curl_socket_t* socket);

}  // namespace sz::http
