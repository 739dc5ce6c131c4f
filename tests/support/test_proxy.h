// A web proxy on 127.0.0.1 for tests: tunnels CONNECT requests (https) and
// forwards requests in absolute form ("POST http://host:port/path", plain
// http), to loopback addresses only, keeping a log of every request it got.
// It may instead ask for authentication (407) or refuse every request (403).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace sz::test {

enum class ProxyMode {
  kForward,      // tunnels and forwards
  kRequireAuth,  // answers 407 (Basic) to every request without the credentials
  kRefuse,       // answers 403 to everything
};

class TestProxy {
 public:
  // kRequireAuth with `basic_credentials` ("user:password"): a request that
  // carries them (Basic) is served as in kForward.
  explicit TestProxy(ProxyMode mode = ProxyMode::kForward, std::string basic_credentials = "");
  ~TestProxy();  // stops and joins
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  int Port() const;
  // "127.0.0.1:<port>", as the Windows settings write a proxy.
  std::string Address() const;
  // "http://127.0.0.1:<port>"
  std::string Url() const;

  // One line per request, in arrival order: "<method> <target> -> <status>"
  // ("CONNECT 127.0.0.1:8443 -> 200", "POST http://127.0.0.1:80/api -> 407").
  // A forwarded request's status is the proxy's own part: 200 once the
  // portal was reached, 502 when it was not.
  std::vector<std::string> Log() const;
  // Log lines whose request line starts with `method` ("CONNECT", "POST").
  size_t Count(const std::string& method) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sz::test
