#include "support/test_portal.h"

#include <httplib.h>  // first: on Windows it brings winsock2.h before windows.h

#ifndef _WIN32
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace sz::test {

namespace {

// httplib reads a multipart body into its own parser and leaves the raw bytes
// out of reach. Before routing, the Content-Type value gets this prefix so the
// body is read as plain bytes; the handler takes the prefix off again.
constexpr std::string_view kStashed = "x-sz-stashed;";

// httplib adds the peer's and our address as pseudo headers.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// Shuts down the server-side socket of the connection between local_port and
// remote_port, so the client sees the connection end without an answer.
// httplib does not hand the socket to handlers; find it among our own
// descriptors (on Windows, among the process's handle values, which are
// multiples of 4; anything that is not a socket is refused by getsockname).
#ifdef _WIN32
bool ShutdownConnection(int local_port, int remote_port) {
  bool done = false;
  for (uintptr_t h = 4; h < (1u << 16); h += 4) {
    SOCKET s = static_cast<SOCKET>(h);
    sockaddr_storage local{}, peer{};
    int ll = sizeof local, pl = sizeof peer;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (PortOf(local) == local_port && PortOf(peer) == remote_port) {
      ::shutdown(s, SD_BOTH);
      done = true;
    }
  }
  return done;
}
#else
bool ShutdownConnection(int local_port, int remote_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return false;
  bool done = false;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (PortOf(local) == local_port && PortOf(peer) == remote_port) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      done = true;
    }
  }
  ::closedir(dir);
  return done;
}
#endif

// Content-Disposition parameters: name="..." and filename="...". Values are
// taken raw up to the next quote; a quote inside a value cannot be told apart
// from its end, which is what makes an unescaped quote dangerous.
void ParseDisposition(const std::string& value, FormPart& part) {
  if (value.rfind("form-data", 0) != 0) throw std::runtime_error("disposition is not form-data: " + value);
  size_t pos = 9;
  bool has_name = false;
  while (pos < value.size()) {
    if (value.compare(pos, 2, "; ") != 0) throw std::runtime_error("bad parameter separator in: " + value);
    pos += 2;
    size_t eq = value.find('=', pos);
    if (eq == std::string::npos) throw std::runtime_error("parameter without value in: " + value);
    std::string param = value.substr(pos, eq - pos);
    if (eq + 1 >= value.size() || value[eq + 1] != '"') throw std::runtime_error("unquoted parameter in: " + value);
    size_t close = value.find('"', eq + 2);
    if (close == std::string::npos) throw std::runtime_error("unterminated parameter in: " + value);
    std::string v = value.substr(eq + 2, close - eq - 2);
    if (param == "name" && !has_name) {
      part.name = v;
      has_name = true;
    } else if (param == "filename" && !part.has_filename) {
      part.filename = v;
      part.has_filename = true;
    } else {
      throw std::runtime_error("unexpected or repeated parameter " + param + " in: " + value);
    }
    pos = close + 1;
  }
  if (!has_name) throw std::runtime_error("part without name: " + value);
}

}  // namespace

std::string ReceivedRequest::Header(const std::string& name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (Lower(k) == want) return v;
  }
  return "";
}

std::vector<FormPart> ParseMultipart(const std::string& body, const std::string& content_type) {
  const std::string prefix = "multipart/form-data; boundary=";
  if (content_type.rfind(prefix, 0) != 0) throw std::runtime_error("not multipart/form-data: " + content_type);
  const std::string boundary = content_type.substr(prefix.size());
  if (boundary.empty() || boundary.size() > 70 || boundary.find_first_of("\"; \r\n") != std::string::npos) {
    throw std::runtime_error("bad boundary: " + boundary);
  }
  const std::string delimiter = "--" + boundary;
  const std::string next = "\r\n" + delimiter;  // a part's content ends before this

  if (body.compare(0, delimiter.size() + 2, delimiter + "\r\n") != 0) {
    throw std::runtime_error("body does not start with the delimiter line");
  }
  size_t pos = delimiter.size() + 2;
  std::vector<FormPart> parts;
  for (;;) {
    FormPart part;
    bool has_disposition = false;
    // Header lines up to the empty line.
    for (;;) {
      size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) throw std::runtime_error("header line without CR LF");
      std::string line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      if (line.find_first_of("\r\n") != std::string::npos) throw std::runtime_error("bare CR or LF in header: " + line);
      size_t colon = line.find(':');
      if (colon == std::string::npos || colon == 0) throw std::runtime_error("bad header line: " + line);
      std::string name = Lower(line.substr(0, colon));
      if (line.size() < colon + 2 || line[colon + 1] != ' ') throw std::runtime_error("bad header line: " + line);
      std::string value = line.substr(colon + 2);
      if (name == "content-disposition") {
        if (has_disposition) throw std::runtime_error("repeated Content-Disposition");
        ParseDisposition(value, part);
        has_disposition = true;
      }
      part.headers.emplace(name, value);
    }
    if (!has_disposition) throw std::runtime_error("part without Content-Disposition");
    size_t end = body.find(next, pos);
    if (end == std::string::npos) throw std::runtime_error("part without a following delimiter");
    part.content = body.substr(pos, end - pos);
    parts.push_back(std::move(part));
    pos = end + next.size();
    if (body.compare(pos, 2, "--") == 0) {
      if (body.compare(pos, std::string::npos, "--\r\n") != 0) throw std::runtime_error("bad closing delimiter line");
      return parts;
    }
    if (body.compare(pos, 2, "\r\n") != 0) throw std::runtime_error("delimiter line followed by other text");
    pos += 2;
  }
}

struct TestPortal::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string host;

  mutable std::mutex mutex;
  std::vector<ReceivedRequest> requests;
  std::function<PortalReply(const ReceivedRequest&)> handler;
  int at_once = 0, most_at_once = 0;

  // Delays wait on this so the destructor does not wait them out.
  std::condition_variable stopping_cv;
  bool stopping = false;

  void Handle(const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.headers) {
      if (IsPseudoHeader(k)) continue;
      std::string value = v;
      if (Lower(k) == "content-type" && value.rfind(kStashed, 0) == 0) value.erase(0, kStashed.size());
      r.headers.emplace(k, value);
    }
    r.body = req.body;

    std::function<PortalReply(const ReceivedRequest&)> h;
    {
      std::lock_guard<std::mutex> lock(mutex);
      most_at_once = std::max(most_at_once, ++at_once);
      r.arrived = std::chrono::system_clock::now();
      r.at_once = at_once;
      requests.push_back(r);
      h = handler;
    }
    struct Leave {
      Impl& impl;
      ~Leave() {
        std::lock_guard<std::mutex> lock(impl.mutex);
        --impl.at_once;
      }
    } leave{*this};
    PortalReply reply = h ? h(r) : PortalReply{};

    if (reply.delay_ms > 0) {
      std::unique_lock<std::mutex> lock(mutex);
      stopping_cv.wait_for(lock, std::chrono::milliseconds(reply.delay_ms), [&] { return stopping; });
    }
    if (reply.drop) {
      ShutdownConnection(req.local_port, req.remote_port);
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.content_type);
  }
};

TestPortal::TestPortal(std::string host) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
#ifndef _WIN32
  // A dropped connection makes httplib write to a closed socket.
  ::signal(SIGPIPE, SIG_IGN);
#endif
  auto& svr = impl_->server;
  svr.set_keep_alive_timeout(2);
  // More threads than any client here opens connections, so that the
  // portal itself never limits how many requests it answers at once.
  svr.new_task_queue = [] { return new httplib::ThreadPool(48); };
  svr.set_tcp_nodelay(true);
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request object is not const in httplib; only the callback's view is.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    for (auto& [k, v] : headers) {
      if (Lower(k) == "content-type" && Lower(v).rfind("multipart/", 0) == 0) v.insert(0, kStashed);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handle = [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); };
  svr.Get(".*", handle);
  svr.Post(".*", handle);
  svr.Put(".*", handle);
  svr.Patch(".*", handle);
  svr.Delete(".*", handle);
  svr.Options(".*", handle);

  impl_->port = svr.bind_to_any_port(impl_->host);
  if (impl_->port <= 0) throw std::runtime_error("test portal: cannot bind " + impl_->host);
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestPortal::~TestPortal() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestPortal::BaseUrl() const { return "http://" + impl_->host + ":" + std::to_string(impl_->port) + "/"; }

int TestPortal::Port() const { return impl_->port; }

void TestPortal::SetHandler(std::function<PortalReply(const ReceivedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void TestPortal::AlwaysReply(PortalReply reply) {
  SetHandler([reply](const ReceivedRequest&) { return reply; });
}

std::vector<ReceivedRequest> TestPortal::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

std::vector<Upload> TestPortal::Uploads() const {
  std::vector<Upload> uploads;
  for (const ReceivedRequest& r : Requests()) {
    if (r.method != "POST") continue;
    std::string type = r.Header("Content-Type");
    if (type.rfind("multipart/form-data", 0) != 0) continue;
    Upload u;
    u.route = r.path.substr(r.path.empty() || r.path[0] != '/' ? 0 : 1);
    for (const FormPart& part : ParseMultipart(r.body, type)) {
      if (part.name == "key") u.key = part.content;
      if (part.name == "file") {
        u.filename = part.filename;
        u.content = part.content;
      }
    }
    uploads.push_back(std::move(u));
  }
  return uploads;
}

void TestPortal::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->requests.clear();
  impl_->most_at_once = impl_->at_once;
}

int TestPortal::MostAtOnce() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->most_at_once;
}

}  // namespace sz::test
