/*
 * A loopback web proxy for tests. RawServer hands each accepted client socket to Impl::Serve,
 * which reads the request head and checks the mode and credentials. It then either answers 403 or
 * 407 itself, or uses Open to reach the portal and Relay to copy bytes both ways until one side
 * closes. CONNECT requests become tunnels; absolute-form requests are rewritten to origin form by
 * OriginHead. Every served request adds one line to a mutex-guarded log, which Log and Count read
 * as copies.
 */
#include "support/test_proxy.h"

#include "support/raw_socket.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <mutex>

namespace sz::test {

namespace {

// A blocking connection to `host` (an IPv4 loopback address) on `port`, or
// kNoSocket when the address is not loopback or nothing answers there.
SocketFd ConnectTo(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &addr.sin_addr) != 1 ||
      (ntohl(addr.sin_addr.s_addr) >> 24) != 127 || port <= 0 || port > 65535) {
    return kNoSocket;
  }
  SocketFd fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd == kNoSocket) return kNoSocket;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    CloseSocket(fd);
    return kNoSocket;
  }
  return fd;
}

bool SendAll(SocketFd fd, std::string_view data) {
  while (!data.empty()) {
    // Send may write only part of the data, so the loop continues from where it stopped; a zero or
    // negative result counts as failure.
    const long n = Send(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Copies bytes both ways until either side closes or the proxy stops.
void Relay(SocketFd a, SocketFd b, const std::atomic<bool>& stopping) {
  char buf[65536];
  while (!stopping) {
#ifdef _WIN32
    // The 50 ms timeout bounds how long a stop request waits to be seen; a timeout or a poll error
    // just loops back to check stopping again.
    WSAPOLLFD p[2] = {{a, POLLRDNORM, 0}, {b, POLLRDNORM, 0}};
    if (::WSAPoll(p, 2, 50) <= 0) continue;
#else
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
#endif
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      // A ready socket that reads 0 bytes has been closed by its peer. That, or a failed send,
      // ends the relay in both directions at once.
      const long n = Receive(i == 0 ? a : b, buf, sizeof buf);
      if (n <= 0 || !SendAll(i == 0 ? b : a, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

// "host:port" split; false when it is not that.
bool HostPort(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  try {
    port = std::stoi(text.substr(colon + 1));
  } catch (...) {
    return false;
  }
  return true;
}

std::string Base64(const std::string& in) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Each three input bytes form 24 bits, written as four 6-bit digits, with '=' for missing
    // bytes. E.g. "user:pw" has 7 bytes, which makes 12 characters ending in "==".
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

std::string Answer(int status, const char* reason, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra +
         "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

// The request's head for the portal: origin-form target, no proxy headers,
// and one request per connection, so the portal's close ends the relay.
std::string OriginHead(const std::string& head, const std::string& method, const std::string& path) {
  std::string out = method + " " + path + " HTTP/1.1\r\n";
  // Skips the client's request line and copies header lines up to the empty line that ends the
  // head. It drops the proxy headers and Connection, and appends a single Connection: close.
  size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    const size_t end = head.find("\r\n", at);
    if (end == at) break;
    const std::string line = head.substr(at, end - at);
    std::string name = line.substr(0, line.find(':'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "proxy-connection" && name != "proxy-authorization" && name != "connection") out += line + "\r\n";
    at = end + 2;
  }
  return out + "Connection: close\r\n\r\n";
}

}  // namespace

struct TestProxy::Impl {
  ProxyMode mode;
  std::string credentials;
  mutable std::mutex mutex;
  std::vector<std::string> log;
  std::unique_ptr<RawServer> server;

  void Note(const std::string& request_line, int status) {
    std::lock_guard lock(mutex);
    log.push_back(request_line + " -> " + std::to_string(status));
  }

  void Serve(SocketFd client, const std::atomic<bool>& stopping);
  int Open(const std::string& method, const std::string& target, RawRequest& req, SocketFd client,
           SocketFd& upstream);
};

// Connects to the request's target and sends what the portal must get
// first; returns the proxy's status (200 or 502).
int TestProxy::Impl::Open(const std::string& method, const std::string& target, RawRequest& req,
                          SocketFd client, SocketFd& upstream) {
  std::string host, path = "/";
  int port = 0;
  if (method == "CONNECT") {
    // For a tunnel, whatever req.body already holds is sent upstream after the 200, so the tunnel
    // starts with those bytes.
    if (!HostPort(target, host, port) || (upstream = ConnectTo(host, port)) == kNoSocket) return 502;
    SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (!req.body.empty()) SendAll(upstream, req.body);
    return 200;
  }
  if (target.rfind("http://", 0) != 0) return 502;
  std::string authority = target.substr(7);
  if (size_t slash = authority.find('/'); slash != std::string::npos) {
    path = authority.substr(slash);
    authority.resize(slash);
  }
  if (authority.find(':') == std::string::npos) authority += ":80";
  if (!HostPort(authority, host, port) || (upstream = ConnectTo(host, port)) == kNoSocket) return 502;
  SendAll(upstream, OriginHead(req.head, method, path) + req.body);
  return 200;
}

void TestProxy::Impl::Serve(SocketFd client, const std::atomic<bool>& stopping) {
  RawRequest req;
  if (!req.ReadHead(client)) return;
  const std::string line = req.head.substr(0, req.head.find("\r\n"));
  const size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
  const std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string request_line = method + " " + target;
  // Requires kRequireAuth, non-empty credentials and an exact header match, so in kRefuse this is
  // always false and the answer is 403.
  const bool authorized = mode == ProxyMode::kRequireAuth && !credentials.empty() &&
                          req.Header("proxy-authorization") == "Basic " + Base64(credentials);
  if (mode != ProxyMode::kForward && !authorized) {
    // The whole request is read first, so the client is never cut off while
    // it sends and reads the answer.
    req.ReadBody(client);
    const bool auth = mode == ProxyMode::kRequireAuth;
    SendAll(client, auth ? Answer(407, "Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"test\"\r\n")
                         : Answer(403, "Forbidden"));
    Note(request_line, auth ? 407 : 403);
    return;
  }
  SocketFd upstream = kNoSocket;
  const int status = Open(method, target, req, client, upstream);
  Note(request_line, status);
  // Open returns only 200 or 502, so any failure here is answered as Bad Gateway.
  if (status != 200) {
    SendAll(client, Answer(status, "Bad Gateway"));
    return;
  }
  Relay(client, upstream, stopping);
  CloseSocket(upstream);
}

TestProxy::TestProxy(ProxyMode mode, std::string basic_credentials) : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  impl_->credentials = std::move(basic_credentials);
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<RawServer>(
      [impl](SocketFd fd, const std::atomic<bool>& stopping) { impl->Serve(fd, stopping); }, true);
}

// The server goes first because its callback calls into this Impl through a raw pointer.
TestProxy::~TestProxy() { impl_->server.reset(); }

int TestProxy::Port() const { return impl_->server->port(); }
std::string TestProxy::Address() const { return "127.0.0.1:" + std::to_string(Port()); }
std::string TestProxy::Url() const { return "http://" + Address(); }

std::vector<std::string> TestProxy::Log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

size_t TestProxy::Count(const std::string& method) const {
  size_t n = 0;
  // The trailing space keeps "POST" from counting lines that start with a longer method; each
  // match adds the bool as 1.
  for (const std::string& line : Log()) n += line.rfind(method + " ", 0) == 0;
  return n;
}

}  // namespace sz::test
