// A portal on 127.0.0.1 for tests: a real HTTP server (cpp-httplib) that keeps
// every request it receives and answers from a script.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sz::test {

struct ReceivedRequest {
  std::string method;
  std::string path;  // e.g. "/api/docs/cte/upload"
  std::multimap<std::string, std::string> headers;  // names as received
  std::string body;  // raw bytes
  // The portal's clock when the request had been read, and how many
  // requests it was answering then, this one included.
  std::chrono::system_clock::time_point arrived;
  int at_once = 0;
  std::string Header(const std::string& name) const;  // case-insensitive, first
};

// One part of a multipart/form-data body.
struct FormPart {
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string name;      // Content-Disposition name=
  std::string filename;  // Content-Disposition filename= (raw, as sent)
  bool has_filename = false;
  std::string content;
};

// Parses a multipart/form-data body strictly (CR LF everywhere, delimiter
// lines, closing delimiter); throws std::runtime_error on any deviation.
std::vector<FormPart> ParseMultipart(const std::string& body, const std::string& content_type);

// One upload as the portal saw it.
struct Upload {
  std::string route;     // path without the leading "/"
  std::string key;
  std::string filename;
  std::string content;
};

struct PortalReply {
  int status = 200;
  std::string body = R"({"msg":"100"})";
  std::string content_type = "application/json";
  std::multimap<std::string, std::string> headers;
  // Close the connection without answering (after the request was read).
  bool drop = false;
  // Sleep this long before answering.
  int delay_ms = 0;
};

class TestPortal {
 public:
  // Listens on `host` (a loopback address: 127.0.0.2 stands for another
  // machine), on a free port.
  explicit TestPortal(std::string host = "127.0.0.1");
  ~TestPortal();  // stops and joins

  // "http://<host>:<port>/"
  std::string BaseUrl() const;
  int Port() const;

  // Answers every request; default accepts with {"msg":"100"}. The handler
  // runs on the server's threads.
  void SetHandler(std::function<PortalReply(const ReceivedRequest&)> handler);
  // Shorthand: the same reply to every request.
  void AlwaysReply(PortalReply reply);

  std::vector<ReceivedRequest> Requests() const;
  // The POST requests parsed as uploads (those with a multipart body).
  std::vector<Upload> Uploads() const;
  void ClearRequests();
  // The most requests the portal was answering at one moment (from when a
  // request was read until its answer was written or dropped), since it
  // started or the last ClearRequests.
  int MostAtOnce() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sz::test
