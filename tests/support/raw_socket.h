// Plain TCP on 127.0.0.1 for servers that misbehave below HTTP: a few calls
// over POSIX sockets and Winsock alike, and a server that hands each
// connection to a function working on the raw socket.
#pragma once

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, which any other header may bring
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sz::test {

#ifdef _WIN32
using SocketFd = SOCKET;
inline constexpr SocketFd kNoSocket = INVALID_SOCKET;
#else
using SocketFd = int;
inline constexpr SocketFd kNoSocket = -1;
#endif

// A listening socket on 127.0.0.1 on the port *port names, or on a free one
// (stored in *port) when it is 0; throws std::runtime_error when none can be
// made.
SocketFd ListenOnLoopback(int backlog, int* port);
// Whether `fd` has something to read (or a connection to accept, or the peer
// closed) within timeout_ms.
bool WaitReadable(SocketFd fd, int timeout_ms);
// The next connection of a listening socket, or kNoSocket.
SocketFd AcceptConnection(SocketFd listener);
// A non-blocking socket whose connection to 127.0.0.1:`port` has been
// started (it may still be under way, or fail later); throws
// std::runtime_error when it cannot even be started.
SocketFd StartConnect(int port);
// recv/send: bytes moved, 0 when the peer closed, negative on error. A send
// to a closed peer is an error, never a signal.
long Receive(SocketFd fd, char* buf, size_t size);
long Send(SocketFd fd, const char* data, size_t size);
// The next close ends the connection with a reset instead of a FIN.
void ResetOnClose(SocketFd fd);
void CloseSocket(SocketFd fd);

// One HTTP/1.1 request read off a raw socket: its head, then its body (as
// long as its Content-Length says) in as many steps as a case needs.
struct RawRequest {
  std::string head;  // up to and with the empty line
  std::string body;  // what was read of the body so far
  size_t length = 0;

  // Reads the head (and whatever of the body came with it); false when the
  // peer closed or failed before a whole head came.
  bool ReadHead(SocketFd fd);
  // Reads on until `upto` bytes of the body (at most its length) are in;
  // false when the peer closed or failed first.
  bool ReadBody(SocketFd fd, size_t upto = SIZE_MAX);
  // The first value of a header, by case-insensitive name ("" if none).
  std::string Header(const std::string& name) const;
  // The request target ("/api/docs/cte/upload").
  std::string Path() const;
};

// The bytes of a complete HTTP/1.1 answer with a JSON body.
std::string JsonAnswer(int status, const std::string& body);

// A TCP server on 127.0.0.1 that hands each connection to a function working
// on the raw socket, one connection at a time or (`concurrent`) each on a
// thread of its own; the socket is closed when the function returns.
class RawServer {
 public:
  using Handler = std::function<void(SocketFd fd, const std::atomic<bool>& stopping)>;

  // `port` 0: a free one.
  explicit RawServer(Handler handler, bool concurrent = false, int port = 0);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int connections() const { return connections_; }

  // Reads the request head and up to `body_limit` bytes of its body; returns
  // how many body bytes were read.
  static size_t ReadRequest(SocketFd fd, size_t body_limit);

 private:
  void Loop();

  Handler handler_;
  const bool concurrent_;
  std::mutex mutex_;
  std::vector<std::thread> serving_;  // concurrent: one per connection
  SocketFd listen_fd_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace sz::test
