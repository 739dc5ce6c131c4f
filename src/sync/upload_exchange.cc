/*
 * Implements the curl callbacks and the transfer loop of one upload exchange. ReadBody and
 * SeekBody feed the document from a BodySource and refuse to send it twice within one request.
 * OnProgress applies the stall, trickle and minimum-speed limits and the stop request through a
 * StallWatch. WriteAnswer collects the answer up to a size cap, and OnHeader flags a final status
 * line read before the body was fully sent and keeps Retry-After. Perform runs one easy handle on
 * the multi handle until it ends or a stop arrives, and reports the socket it used.
 */
#include "sync/upload_exchange.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace sz::http {

namespace {

// Bytes are cast to unsigned char because tolower on a negative char is undefined.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

size_t ReadBody(char* buffer, size_t size, size_t nitems, void* arg) {
  auto* src = static_cast<BodySource*>(arg);
  // Stops at the end of the document: with 10000 bytes, pos 9000 and a 16384-byte buffer, 1000
  // bytes go out, and the next call returns 0, which curl reads as the end of the body.
  size_t n = std::min(size * nitems, src->data->size() - src->pos);
  std::memcpy(buffer, src->data->data() + src->pos, n);
  src->pos += n;
  // From the first byte sent, SeekBody refuses to rewind.
  if (n > 0) src->may_rewind = false;
  return n;
}

int SeekBody(void* arg, curl_off_t offset, int origin) {
  auto* src = static_cast<BodySource*>(arg);
  // Except after a proxy's 407: the proxy kept the request from the portal,
  // and curl sends it again with the proxy's credentials.
  long status = 0;
  // Without a handle the status stays 0, so the 407 exception cannot apply.
  if (src->handle) curl_easy_getinfo(src->handle, CURLINFO_RESPONSE_CODE, &status);
  if (!src->may_rewind && status != 407) {
    src->rewind_refused = true;
    return CURL_SEEKFUNC_FAIL;
  }
  // Only absolute seeks inside the body are honoured; an offset equal to the size is allowed and
  // makes the next read return 0.
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > src->data->size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  src->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// A nonzero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK; each limit sets its
// own flag so FailureDetail can say which one fired.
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
  // Checked only while the document is partly sent. With 1024 bytes/s over 60 s, each window needs
  // 61440 bytes; 50000 bytes is too slow.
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
  // last_move starts when the watch is made, so time spent connecting counts too.
  if (now - w->last_move >= limit) {
    w->stalled = true;
    return 1;
  }
  return 0;
}

size_t WriteAnswer(char* data, size_t size, size_t nmemb, void* arg) {
  auto* answer = static_cast<Answer*>(arg);
  const size_t n = size * nmemb;
  // Checked before appending, so the body never passes 16 MiB; too_big lets FailureDetail name the
  // size instead of a write error.
  if (answer->body.size() + n > kMaxAnswerBytes) {
    answer->too_big = true;
    return 0;  // curl ends the transfer with a write error
  }
  answer->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* arg) {
  auto* w = static_cast<HeadWatch*>(arg);
  const std::string_view line(data, size * nitems);
  // Each status line, interim or redirect, starts a new head, so only the last answer's
  // Retry-After is kept.
  if (line.substr(0, 5) == "HTTP/") {
    const size_t space = line.find(' ');
    // A code starting with '1', as in "HTTP/1.1 100 Continue", is interim and is not checked
    // against upload progress.
    const bool interim = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
    curl_off_t sent = 0, total = -1;
    curl_easy_getinfo(w->h, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(w->h, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &total);
    // total stays -1 when the length is unknown. With total 50000 and sent 20000 when "HTTP/1.1
    // 200 OK" arrives, the answer is early.
    if (!interim && total >= 0 && sent < total) w->early = true;
    w->has_retry_after = false;
    w->retry_after.clear();
  } else if (line.size() > 12 && EqualsIgnoringCase(line.substr(0, 12), "retry-after:")) {
    std::string_view value = line.substr(12);
    const size_t first = value.find_first_not_of(" \t\r\n");
    const size_t last = value.find_last_not_of(" \t\r\n");
    w->has_retry_after = true;
    // A blank value still counts as present, with an empty string.
    w->retry_after = first == std::string_view::npos ? "" : std::string(value.substr(first, last - first + 1));
  }
  return size * nitems;
}

CURLcode Perform(CURLM* multi, CURL* h, const std::stop_token& stop, curl_socket_t* socket) {
  *socket = CURL_SOCKET_BAD;
  if (stop.stop_requested()) return CURLE_ABORTED_BY_CALLBACK;
  // The callback is removed when Perform returns, so no wakeup reaches the multi handle
  // afterwards.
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
      // Stays a receive error when no DONE message for this handle is found.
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
    // Waits up to 1000 ms for socket activity or a curl_multi_wakeup from a stop.
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  // Read while the handle is still on the multi handle.
  if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, socket) != CURLE_OK) *socket = CURL_SOCKET_BAD;
  curl_multi_remove_handle(multi, h);
  return result;
}

}  // namespace sz::http
