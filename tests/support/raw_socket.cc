/*
 * Thin TCP helpers that work the same over POSIX sockets and Winsock, plus a minimal HTTP reader
 * and a server that accepts connections on a thread. The server's constructor starts listening
 * before it starts its Loop thread, so port_ is already settled when the constructor returns. Loop
 * polls the listener in short waits and checks stopping_ between them; handlers get the same flag
 * to watch. RawRequest reads a head and then a body in separate steps, while ReadRequest does both
 * in one pass and only counts the body bytes.
 */
#include "support/raw_socket.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace sz::test {

#ifdef _WIN32
namespace {
// Winsock wants one WSAStartup before the first socket; they are counted, and
// the last cleanup at exit is left to the system.
void StartWinsock() {
  // The lambda runs once per process, since a function-local static is initialised thread-safely.
  // A failure is remembered, so every later call throws again instead of retrying WSAStartup.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("raw socket: WSAStartup failed");
}
}  // namespace
using SockLen = int;
#else
using SockLen = socklen_t;
#endif

SocketFd ListenOnLoopback(int backlog, int* port) {
#ifdef _WIN32
  StartWinsock();
  SocketFd fd = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
  SocketFd fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
  if (fd == kNoSocket) throw std::runtime_error("raw socket: cannot make a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With *port 0 the system picks a free port at bind, and getsockname reads it back below.
  addr.sin_port = htons(static_cast<uint16_t>(*port));
  SockLen len = sizeof addr;
  // The three calls short-circuit: the first failure closes the socket and throws, so the caller
  // gets either a listening socket or an exception.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CloseSocket(fd);
    throw std::runtime_error("raw socket: cannot listen on 127.0.0.1");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

bool WaitReadable(SocketFd fd, int timeout_ms) {
#ifdef _WIN32
  WSAPOLLFD p{fd, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, timeout_ms) > 0;
#else
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
#endif
}

SocketFd AcceptConnection(SocketFd listener) {
#ifdef _WIN32
  return ::accept(listener, nullptr, nullptr);
#else
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

SocketFd StartConnect(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
#ifdef _WIN32
  StartWinsock();
  SocketFd fd = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  u_long non_blocking = 1;
  const bool ok = fd != kNoSocket && ::ioctlsocket(fd, FIONBIO, &non_blocking) == 0 &&
                  (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
                   ::WSAGetLastError() == WSAEWOULDBLOCK);
#else
  SocketFd fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // EINPROGRESS means the connect is under way. ECONNREFUSED, which loopback can report at once,
  // is accepted too, so a refusal shows up later on the socket and does not throw here.
  const bool ok = fd != kNoSocket && (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
                                      errno == EINPROGRESS || errno == ECONNREFUSED);
#endif
  if (!ok) {
    // fd may be kNoSocket here, which CloseSocket ignores.
    CloseSocket(fd);
    throw std::runtime_error("raw socket: cannot start a connection to 127.0.0.1");
  }
  return fd;
}

long Receive(SocketFd fd, char* buf, size_t size) {
#ifdef _WIN32
  // Winsock takes an int length, so the size is capped at 1 << 30 and a larger request moves fewer
  // bytes.
  return ::recv(fd, buf, static_cast<int>(std::min<size_t>(size, 1u << 30)), 0);
#else
  return ::recv(fd, buf, size, 0);
#endif
}

long Send(SocketFd fd, const char* data, size_t size) {
#ifdef _WIN32
  return ::send(fd, data, static_cast<int>(std::min<size_t>(size, 1u << 30)), 0);
#else
  // MSG_NOSIGNAL turns a send to a closed peer into -1 with EPIPE instead of SIGPIPE.
  return ::send(fd, data, size, MSG_NOSIGNAL);
#endif
}

void ResetOnClose(SocketFd fd) {
  // l_onoff 1 with l_linger 0 makes close drop unsent data and send a reset.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

void CloseSocket(SocketFd fd) {
  if (fd == kNoSocket) return;
#ifdef _WIN32
  ::closesocket(fd);
#else
  ::close(fd);
#endif
}

RawServer::RawServer(Handler handler, bool concurrent, int port)
    : handler_(std::move(handler)), concurrent_(concurrent), port_(port) {
  listen_fd_ = ListenOnLoopback(8, &port_);
  thread_ = std::thread([this] { Loop(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  // Loop is joined first, so serving_ no longer grows while its threads are joined.
  thread_.join();
  for (std::thread& t : serving_) t.join();
  CloseSocket(listen_fd_);
}

bool RawRequest::ReadHead(SocketFd fd) {
  head.clear();
  body.clear();
  length = 0;
  std::string data;
  char buf[65536];
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    long n = Receive(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  head = data.substr(0, end + 4);
  body = data.substr(end + 4);
  const std::string value = Header("content-length");
  // A missing header gives length 0; a non-numeric value makes std::stoul throw.
  length = value.empty() ? 0 : std::stoul(value);
  return true;
}

bool RawRequest::ReadBody(SocketFd fd, size_t upto) {
  char buf[65536];
  // The loop stops at the smaller of length and upto. For example, length 100 with upto 40 reads
  // until at least 40 bytes are in, and each receive asks for no more than the rest of the
  // declared length.
  while (body.size() < std::min(length, upto)) {
    long n = Receive(fd, buf, std::min(sizeof buf, length - body.size()));
    if (n <= 0) return false;
    body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

std::string RawRequest::Header(const std::string& name) const {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading CRLF ties the name to the start of a header line, so neither the request line nor
  // a longer name ending in `name` matches. Lowercasing keeps every offset, so the value can be
  // cut from the original head.
  std::string wanted = "\r\n" + name + ":";
  for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find(wanted);
  if (at == std::string::npos) return "";
  at += wanted.size();
  while (at < head.size() && head[at] == ' ') ++at;
  return head.substr(at, head.find("\r\n", at) - at);
}

std::string RawRequest::Path() const {
  // The target lies between the first two spaces: "GET /a/b HTTP/1.1" gives "/a/b".
  const size_t start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

std::string JsonAnswer(int status, const std::string& body) {
  // Any status below 300 gets the reason "OK" and any other gets "Error". For example,
  // JsonAnswer(404, "{}") starts "HTTP/1.1 404 Error" and sends Content-Length 2.
  return "HTTP/1.1 " + std::to_string(status) + (status < 300 ? " OK" : " Error") +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

size_t RawServer::ReadRequest(SocketFd fd, size_t body_limit) {
  std::string data;
  char buf[65536];
  size_t head_end = std::string::npos, length = 0;
  for (;;) {
    // The loop ends once the head is in and at least min(length, body_limit) bytes follow it.
    // Without a Content-Length that minimum is 0, so only the head is waited for.
    if (head_end != std::string::npos && data.size() - head_end >= std::min(length, body_limit)) break;
    long n = Receive(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      head_end += 4;
      std::string head = data.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t at = head.find("content-length: ");
      if (at != std::string::npos) length = std::stoul(head.substr(at + 16));
    }
  }
  // The result counts everything received after the head, which can exceed body_limit when one
  // receive brings more. It is 0 when no whole head came.
  return head_end == std::string::npos ? 0 : data.size() - head_end;
}

void RawServer::Loop() {
  while (!stopping_) {
    if (!WaitReadable(listen_fd_, 50)) continue;
    SocketFd fd = AcceptConnection(listen_fd_);
    if (fd == kNoSocket) continue;
    ++connections_;
    if (!concurrent_) {
      // In sequential mode the next connection waits until this handler returns.
      handler_(fd, stopping_);
      CloseSocket(fd);
      continue;
    }
    std::lock_guard lock(mutex_);
    serving_.emplace_back([this, fd] {
      handler_(fd, stopping_);
      CloseSocket(fd);
    });
  }
}

}  // namespace sz::test
