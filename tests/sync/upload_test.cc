#include "sync/upload.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "config/errors.h"
#include "support/error_kind.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"
#include "support/test_portal.h"

namespace sz {
namespace {

using test::FormPart;
using test::ThrownKind;
using test::PortalReply;
using test::ReceivedRequest;

TEST(UploadFileName, KeepsTheFolderNameAndThePathBelowIt) {
  const std::vector<std::array<std::string, 3>> cases = {
      {"/srv/XML/NFe", "/srv/XML/NFe/2024/doc.xml", "NFe/2024/doc.xml"},
      {"/srv/XML/NFe", "/srv/XML/NFe/doc.xml", "NFe/doc.xml"},
      {"/srv/XML/NFe/", "/srv/XML/NFe//2024/doc.xml", "/2024/doc.xml"},
      {"NFe", "NFe/a b/ção.xml", "NFe/a b/ção.xml"},
      {"/", "//x.xml", "/x.xml"},
      // Not below the folder: only the file's own name, never the local path.
      {"/srv/XML/CTe", "/home/user/secret/doc.xml", "doc.xml"},
  };
  for (const auto& [folder, path, want] : cases) EXPECT_EQ(UploadFileName(folder, path), want) << folder << " " << path;
}

class Upload : public ::testing::Test {
 protected:
  test::ProgramHome home_;
  test::TempDir dir_;
  test::TestPortal portal_;
  UploadOptions options_ = [] {
    UploadOptions o;
    o.connect_timeout_s = 5;
    o.stall_timeout_s = 5;
    return o;
  }();

  std::string Url(const std::string& route = "api/docs/nfenfce/upload") const { return portal_.BaseUrl() + route; }

  std::string Doc(const std::string& content, const std::string& name = "doc.xml") {
    std::string path = dir_ / name;
    test::WriteFile(path, content);
    return path;
  }

  bool Send(const std::string& url, const std::string& path, const std::string& filename = "NFe/2024/doc.xml") {
    UploadClient client(options_);
    return client.UploadXML(url, kDefaultUploadKey, path, filename);
  }

  std::string ErrorOf(const std::string& url, const std::string& path) {
    try {
      Send(url, path);
    } catch (const Error& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error for " << url;
    return "";
  }

  std::vector<std::string> LogLinesWith(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : home_.LogLines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }
};

TEST_F(Upload, SendsTheKeyThenTheFileAsAStrictMultipartBody) {
  // Binary bytes, CR LF, a NUL and a line that looks like a delimiter.
  std::string content = "<?xml version=\"1.0\"?>\r\n<a>\x01\xFF\xFE";
  content += std::string("\0", 1) + "\n--------------------------\r\n</a>\r\n";
  const std::string path = Doc(content);

  EXPECT_TRUE(Send(Url(), path));

  auto requests = portal_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/docs/nfenfce/upload");
  const std::string type = r.Header("Content-Type");
  EXPECT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.Header("User-Agent"), "SyncZelcora/" SZ_VERSION);
  EXPECT_EQ(r.Header("Expect"), "");
  EXPECT_EQ(r.Header("Cookie"), "");
  EXPECT_EQ(r.Header("Accept-Encoding"), "");

  std::vector<FormPart> parts = test::ParseMultipart(r.body, type);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "key");
  EXPECT_FALSE(parts[0].has_filename);
  EXPECT_EQ(parts[0].headers.count("content-type"), 0u);
  EXPECT_EQ(parts[0].content, "KestrelMX");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "NFe/2024/doc.xml");
  ASSERT_EQ(parts[1].headers.count("content-type"), 1u);
  EXPECT_EQ(parts[1].headers.find("content-type")->second, "application/xml");
  EXPECT_EQ(parts[1].content, content);
}

TEST_F(Upload, LargeFileGoesUnchangedWithoutExpect) {
  std::string content(3 << 20, 'x');
  for (size_t i = 0; i < content.size(); i += 977) content[i] = static_cast<char>(i % 256);
  EXPECT_TRUE(Send(Url(), Doc(content)));
  auto requests = portal_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Expect"), "");
  auto uploads = portal_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].content == content);
}

TEST_F(Upload, FileNamesArriveAsUtf8AndCannotForgeAPartOrAHeader) {
  const std::string path = Doc("<a/>");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NFe/2024/ação é.xml", "NFe/2024/ação é.xml"},
      // HTML-form escaping: quote and line breaks percent-encoded.
      {"a\"; name=\"key\r\nContent-Type: text/html\r\n\r\nX.xml", "a%22; name=%22key%0D%0AContent-Type: text/html%0D%0A%0D%0AX.xml"},
      {"b\"\r\n\r\n--x\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nFORGED\r\n.xml",
       "b%22%0D%0A%0D%0A--x%0D%0AContent-Disposition: form-data; name=%22key%22%0D%0A%0D%0AFORGED%0D%0A.xml"},
  };
  for (const auto& [sent, seen] : cases) {
    portal_.ClearRequests();
    EXPECT_TRUE(Send(Url(), path, sent));
    auto requests = portal_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<FormPart> parts = test::ParseMultipart(requests[0].body, requests[0].Header("Content-Type"));
    ASSERT_EQ(parts.size(), 2u) << sent;
    EXPECT_EQ(parts[0].content, "KestrelMX");
    EXPECT_EQ(parts[1].filename, seen);
    EXPECT_EQ(parts[1].content, "<a/>");
  }
}

struct RedirectCase {
  int status;
  bool repeats_post;
};

void PrintTo(const RedirectCase& c, std::ostream* os) {
  *os << c.status << (c.repeats_post ? " repeats the POST" : " becomes a GET");
}

class UploadRedirect : public Upload, public ::testing::WithParamInterface<RedirectCase> {};

// Only an answer to the POST that carried the document can accept it: a
// redirect that would turn it into a GET is a refusal, logged with its
// target; a 307/308 to the same host repeats the same POST.
TEST_P(UploadRedirect, RepeatsThePostOrRefuses) {
  const RedirectCase c = GetParam();
  portal_.SetHandler([&](const ReceivedRequest& r) {
    PortalReply reply;
    if (r.path == "/api/docs/cte/upload") {
      reply.status = c.status;
      reply.headers.emplace("Location", "/moved/here");
      reply.body = R"({"msg":"100"})";  // never read: it answers no POST of the document
    }
    return reply;
  });
  UploadClient client(options_);
  const UploadResult result =
      client.Upload(Url("api/docs/cte/upload"), kDefaultUploadKey, Doc("<nfe>1</nfe>"), "CTe/doc.xml");
  EXPECT_EQ(result.accepted, c.repeats_post);

  auto requests = portal_.Requests();
  if (c.repeats_post) {
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/moved/here");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_EQ(requests[1].Header("Content-Type"), requests[0].Header("Content-Type"));
    ASSERT_EQ(portal_.Uploads().size(), 2u);
    EXPECT_EQ(portal_.Uploads()[1].content, "<nfe>1</nfe>");
  } else {
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(result.http_status, c.status);
    EXPECT_EQ(result.answer, "redirecionamento de " + Url("api/docs/cte/upload") + " para " + Url("moved/here") +
                                 " recusado (o pedido viraria GET e a resposta não viria do envio do documento)");
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, UploadRedirect,
                         ::testing::Values(RedirectCase{301, false}, RedirectCase{302, false},
                                           RedirectCase{303, false}, RedirectCase{307, true},
                                           RedirectCase{308, true}),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST_F(Upload, FiveRedirectsInARowAreFollowedASixthIsAnError) {
  // /r/N redirects to /r/N+1 until N reaches the limit of the test.
  auto chain = [&](int last) {
    portal_.SetHandler([last](const ReceivedRequest& r) {
      PortalReply reply;
      int n = std::stoi(r.path.substr(3));
      if (n < last) {
        reply.status = 307;
        reply.headers.emplace("Location", "/r/" + std::to_string(n + 1));
        reply.body = "";
      }
      return reply;
    });
  };
  chain(5);
  EXPECT_TRUE(Send(Url("r/0"), Doc("<a/>")));
  EXPECT_EQ(portal_.Requests().size(), 6u);

  portal_.ClearRequests();
  chain(1000);
  std::string error = ErrorOf(Url("r/0"), Doc("<a/>"));
  EXPECT_NE(error.find("redirect"), std::string::npos) << error;
  EXPECT_EQ(portal_.Requests().size(), 6u);
}

// A 307 may repeat the POST only to the same origin (or from http:80 to
// https:443 of the host): anything else is a refusal naming the target
// (without the credentials it may carry), and nothing goes there.
TEST_F(Upload, RedirectsKeepTheOrigin) {
  test::TestPortal elsewhere("127.0.0.2");
  test::TestPortal other_port;
  const std::string other = "127.0.0.2:" + std::to_string(elsewhere.Port());
  struct Case {
    std::string location;
    std::string shown;   // the target as the log line names it
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"http://intruso:Senha99@" + other + "/api/docs/nfenfce/upload",
       "http://" + other + "/api/docs/nfenfce/upload", "outro servidor"},
      {"http://LOCALHOST:" + std::to_string(portal_.Port()) + "/x", "http://LOCALHOST:" + std::to_string(portal_.Port()) + "/x",
       "outro servidor"},
      {"file:///etc/passwd", "file:///etc/passwd", "destino inválido"},
      {"ftp://127.0.0.1/x", "ftp://127.0.0.1/x", "destino inválido"},
      {other_port.BaseUrl() + "x", other_port.BaseUrl() + "x", "outra porta do servidor"},
      {"https://127.0.0.1:" + std::to_string(portal_.Port()) + "/x",
       "https://127.0.0.1:" + std::to_string(portal_.Port()) + "/x", "outra porta do servidor"},
  };
  const std::string path = Doc("<a/>");
  UploadClient client(options_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    PortalReply reply;
    reply.status = 307;
    reply.headers.emplace("Location", c.location);
    portal_.AlwaysReply(reply);
    portal_.ClearRequests();
    const UploadResult result = client.Upload(Url(), kDefaultUploadKey, path, "doc.xml");
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(portal_.Requests().size(), 1u);
    EXPECT_TRUE(elsewhere.Requests().empty());
    EXPECT_TRUE(other_port.Requests().empty());
    EXPECT_EQ(result.http_status, 307);
    EXPECT_EQ(result.answer, "redirecionamento de " + Url() + " para " + c.shown + " recusado (" + c.reason + ")");
  }
}

// Only a success status accepts: an error page that says "100" is a refusal
// that carries its status and the portal's words.
TEST_F(Upload, OnlyASuccessStatusAccepts) {
  struct Case {
    int status;
    std::string body;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {500, "<html><body>Internal Server Error</body></html>", false},
      {404, "", false},
      {401, R"({"msg":"unauthorized"})", false},
      {401, R"({"msg":"100"})", false},
      {404, R"({"msg":"100"})", false},
      {413, R"({"msg":"100"})", false},
      {500, R"({"msg":100})", false},
      {503, R"({"msg":"100"})", false},
      {200, R"({"msg":100})", true},
      {201, R"({"msg":"100"})", true},
      {200, R"({"msg":"200"})", false},
  };
  const std::string path = Doc("<a/>");
  UploadClient client(options_);
  for (const Case& c : cases) {
    PortalReply reply;
    reply.status = c.status;
    reply.body = c.body;
    portal_.AlwaysReply(reply);
    const UploadResult result = client.Upload(Url(), kDefaultUploadKey, path, "doc.xml");
    EXPECT_EQ(result.accepted, c.accepted) << c.status << " " << c.body;
    EXPECT_EQ(result.http_status, c.status);
    if (!c.accepted && c.body.find("100") != std::string::npos) {
      EXPECT_EQ(result.answer, "100");
    }
  }
  EXPECT_TRUE(LogLinesWith("UploadXML").empty());
}

// A refusal comes back with the last answer's status and what the portal
// said, ready for one log line; the client itself logs nothing.
TEST_F(Upload, RefusalCarriesStatusAndAnswerAndANonObjectRaises) {
  struct Case {
    int status;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {200, R"({"msg":"Chave de acesso duplicada"})", "Chave de acesso duplicada"},
      {200, R"({"erro":"chave/inválida"})", R"({"erro":"chave\/inv\u00E1lida"})"},
      {404, "<html>\r\n<h1>Not Found</h1>\n</html>", R"(<html>\r\n<h1>Not Found</h1>\n</html>)"},
      {500, "", ""},
  };
  const std::string path = Doc("<a/>");
  UploadClient client(options_);
  for (const Case& c : cases) {
    PortalReply reply;
    reply.status = c.status;
    reply.body = c.body;
    portal_.AlwaysReply(reply);
    const UploadResult result = client.Upload(Url(), kDefaultUploadKey, path, "NFe/doc.xml");
    EXPECT_FALSE(result.accepted) << c.body;
    EXPECT_EQ(result.http_status, c.status) << c.body;
    EXPECT_EQ(result.answer, c.answer) << c.body;
  }
  EXPECT_TRUE(home_.LogLines().empty());

  PortalReply reply;
  reply.body = R"(["100"])";
  portal_.AlwaysReply(reply);
  try {
    Send(Url(), path);
    ADD_FAILURE() << "no error for an array";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Invalid class typecast");
  }
}

TEST_F(Upload, ExchangeFailuresRaiseReadableErrors) {
  const std::string path = Doc("<a/>");
  std::string closed_url;
  {
    test::TestPortal gone;
    closed_url = gone.BaseUrl() + "api/docs/nfenfce/upload";
  }
  std::string refused = ErrorOf(closed_url, path);
  EXPECT_NE(refused.find("127.0.0.1"), std::string::npos) << refused;
  EXPECT_NE(refused.find("connect"), std::string::npos) << refused;

  PortalReply dropped;
  dropped.drop = true;
  portal_.AlwaysReply(dropped);
  EXPECT_FALSE(ErrorOf(Url(), path).empty());
  EXPECT_EQ(portal_.Requests().size(), 1u);

  PortalReply silent;
  silent.delay_ms = 60000;
  portal_.AlwaysReply(silent);
  options_.stall_timeout_s = 1;
  std::string stalled = ErrorOf(Url(), path);
  EXPECT_NE(stalled.find("Timeout"), std::string::npos) << stalled;

  PortalReply huge;
  huge.body = std::string((16u << 20) + 1, ' ');
  options_.stall_timeout_s = 5;  // the limit decides, not a slow loopback
  portal_.AlwaysReply(huge);
  std::string too_big = ErrorOf(Url(), path);
  EXPECT_NE(too_big.find("16 MiB"), std::string::npos) << too_big;
}

TEST_F(Upload, UrlsWithoutHttpSchemeSendNothing) {
  const std::string path = Doc("<a/>");
  for (const std::string& url : {std::string("api/docs/nfenfce/upload"), std::string(""),
                                 "127.0.0.1:" + std::to_string(portal_.Port()) + "/api/docs/nfenfce/upload",
                                 "ftp://127.0.0.1:" + std::to_string(portal_.Port()) + "/x", std::string("file:///etc/passwd")}) {
    EXPECT_THROW(Send(url, path), Error) << url;
  }
  EXPECT_TRUE(portal_.Requests().empty());
}

TEST_F(Upload, CredentialsInTheUrlNeverReachAnErrorText) {
  const std::string path = Doc("<a/>");
  std::string closed;
  {
    test::TestPortal gone;
    closed = "http://zelUser:s3cr%40tPass@127.0.0.1:" + std::to_string(gone.Port()) + "/api";
  }
  PortalReply loop;
  loop.status = 307;
  loop.headers.emplace("Location", "/api");
  portal_.AlwaysReply(loop);
  const std::string looping = "http://zelUser:s3cr%40tPass@127.0.0.1:" + std::to_string(portal_.Port()) + "/api";
  const std::vector<std::string> urls = {
      closed, looping,
      "zelUser:s3cr%40tPass@127.0.0.1/api",               // no scheme
      "http://zelUser:s3cr%40tPass@127.0.0.1:99999/api",  // bad port
      "ftp://zelUser:s3cr%40tPass@127.0.0.1/x",
      // "#" ends the authority early: curl reads host "zelUser" and port "s3cr".
      "http://zelUser:s3cr#tPass@127.0.0.1:9/",
  };
  for (const std::string& url : urls) {
    std::string error = ErrorOf(url, path);
    EXPECT_FALSE(error.empty());
    for (const char* secret : {"zelUser", "s3cr", "tPass"}) {
      EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
    EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
  }
  for (const std::string& line : home_.LogLines()) EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
}

// A portal that cannot be reached at all is told apart from a failure of
// one document's exchange: the first would fail every document alike.
TEST_F(Upload, UnreachablePortalIsItsOwnKindOfError) {
  const std::string path = Doc("<a/>");
  std::string closed;
  {
    test::TestPortal gone;
    closed = gone.BaseUrl() + "api";
  }
  PortalReply dropped;
  dropped.drop = true;
  PortalReply silent;
  silent.delay_ms = 60000;
  PortalReply array;
  array.body = "[]";
  struct Case {
    const char* name;
    std::string url;
    PortalReply reply;
    const char* kind;
  };
  const std::string tls_to_http = "https://127.0.0.1:" + std::to_string(portal_.Port()) + "/api";
  // Takes the connection and reads the TLS hello, then says nothing.
  test::RawServer mute([](test::SocketFd fd, const std::atomic<bool>& stopping) {
    char buf[4096];
    while (!stopping) {
      if (test::WaitReadable(fd, 50) && test::Receive(fd, buf, sizeof buf) <= 0) return;
    }
  });
  const std::string tls_to_mute = "https://127.0.0.1:" + std::to_string(mute.port()) + "/api";
  const std::string unreachable = KindName(ErrorKind::kPortalUnreachable), portal = KindName(ErrorKind::kPortal);
  const std::string lost = KindName(ErrorKind::kPortalConnectionLost), timed_out = KindName(ErrorKind::kPortalTimedOut);
  const std::vector<Case> cases = {
      {"connection_refused", closed, {}, unreachable.c_str()},
      {"no_scheme", "127.0.0.1/api", {}, unreachable.c_str()},
      {"bad_port", "http://127.0.0.1:99999/api", {}, unreachable.c_str()},
      {"tls_handshake_with_plain_http", tls_to_http, {}, unreachable.c_str()},
      // Time runs out before the request could be sent: the portal's fault.
      {"tls_handshake_never_answered", tls_to_mute, {}, unreachable.c_str()},
      {"dropped_after_request", Url(), dropped, lost.c_str()},
      {"no_answer", Url(), silent, timed_out.c_str()},
      {"answer_not_an_object", Url(), array, portal.c_str()},
  };
  options_.stall_timeout_s = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_.AlwaysReply(c.reply);
    EXPECT_EQ(ThrownKind([&] { Send(c.url, path); }), c.kind);
  }
}

// A portal that echoes the upload key gets it back as ***, in whatever form
// the refusal's text would have held it.
TEST_F(Upload, EchoedKeyComesBackAsStars) {
  const std::string path = Doc("<a/>");
  for (const std::string key : {"KestrelMX", "Chave/Secreta", "Chavé9"}) {
    SCOPED_TRACE(key);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"erro":"chave )" + key + R"( recusada","eco":")" + key + R"("})", R"({"erro":"chave *** recusada","eco":"***"})"},
        {R"({"msg":"chave )" + key + R"( recusada"})", "chave *** recusada"},
        {"<html>chave " + key + "</html>", "<html>chave ***</html>"},
    };
    UploadClient client(options_);
    for (const auto& [body, answer] : cases) {
      PortalReply reply;
      reply.body = body;
      portal_.AlwaysReply(reply);
      const UploadResult result = client.Upload(Url(), key, path, "doc.xml");
      EXPECT_FALSE(result.accepted);
      EXPECT_EQ(result.answer, answer);
    }
  }
}

TEST_F(Upload, UnreadableFileIsAnIoErrorAndSendsNothing) {
  const std::string missing = dir_ / "gone.xml";
  EXPECT_EQ(ThrownKind([&] { Send(Url(), missing); }), "not found");
  try {
    Send(Url(), missing);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find(missing), std::string::npos) << text;
    EXPECT_NE(text.find(std::strerror(ENOENT)), std::string::npos) << text;
  }
  test::MakeDirs(dir_ / "folder.xml");
  EXPECT_EQ(ThrownKind([&] { Send(Url(), dir_ / "folder.xml"); }), "I/O");
  EXPECT_TRUE(portal_.Requests().empty());
}

TEST_F(Upload, AReusedClientKeepsNoCookie) {
  PortalReply reply;
  reply.headers.emplace("Set-Cookie", "session=abc123; Path=/");
  portal_.AlwaysReply(reply);
  const std::string path = Doc("<a/>");
  UploadClient client(options_);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client.UploadXML(Url(), kDefaultUploadKey, path, "NFe/doc.xml"));
  // A failure in between leaves the client usable.
  EXPECT_EQ(ThrownKind([&] { client.UploadXML(Url(), kDefaultUploadKey, dir_ / "gone.xml", "x.xml"); }),
            "not found");
  EXPECT_TRUE(client.UploadXML(Url(), kDefaultUploadKey, path, "NFe/doc.xml"));
  auto requests = portal_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const ReceivedRequest& r : requests) EXPECT_EQ(r.Header("Cookie"), "");
  EXPECT_EQ(portal_.Uploads().size(), 4u);
}

// A connection is used again only after a clean acceptance, and only while
// nothing unread waits on it: a late second answer left on it (a proxy that
// answers twice) is never taken for the next document's answer.
TEST_F(Upload, ConnectionKeptOnlyAfterACleanAcceptanceWithNothingUnread) {
  constexpr char kAccepted[] = R"({"msg":"100"})";
  std::atomic<int> late_answers{0};
  // Answers by the file's name: "dup…" is turned down, anything else
  // accepted; 50 ms after the answer to "late…" a second, accepting answer
  // follows on the same connection.
  test::RawServer server(
      [&](test::SocketFd fd, const std::atomic<bool>& stopping) {
        test::RawRequest r;
        while (!stopping && r.ReadHead(fd) && r.ReadBody(fd)) {
          const bool dup = r.body.find("filename=\"dup") != std::string::npos;
          const std::string answer = test::JsonAnswer(200, dup ? R"({"msg":"dup"})" : kAccepted);
          if (test::Send(fd, answer.data(), answer.size()) <= 0) return;
          if (r.body.find("filename=\"late") == std::string::npos) continue;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          const std::string late = test::JsonAnswer(200, kAccepted);
          if (test::Send(fd, late.data(), late.size()) <= 0) return;
          ++late_answers;
        }
      },
      /*concurrent=*/true);
  const std::string url = server.BaseUrl() + "api/docs/nfenfce/upload";
  UploadClient client(options_);
  struct Step {
    const char* filename;
    bool accepted;
    int connections;  // made so far, after this upload
  };
  const Step steps[] = {
      {"a.xml", true, 1},
      {"b.xml", true, 1},     // the connection of a clean acceptance serves again
      {"dup1.xml", false, 1},  // a refusal closes it...
      {"c.xml", true, 2},      // ...so the next upload makes a new one
      {"late.xml", true, 2},
      {"dup2.xml", false, 3},  // the late answer waits unread: a new connection, and its own answer
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.filename);
    const UploadResult result = client.UploadContent(url, kDefaultUploadKey, "<a/>", s.filename);
    EXPECT_EQ(result.accepted, s.accepted) << result.answer;
    EXPECT_EQ(server.connections(), s.connections);
    if (std::string(s.filename) == "late.xml") {
      for (int i = 0; i < 500 && late_answers == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_EQ(late_answers, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // on its way over loopback
    }
  }
}

// A kept connection that the portal closes without answering, once it has
// the document: the document is not sent again by itself within the same
// upload (the portal may have taken it); the failure is a lost connection.
TEST_F(Upload, DocumentIsNotRepeatedWhenAKeptConnectionClosesWithoutAnswer) {
  std::atomic<int> posts{0};
  test::RawServer server(
      [&](test::SocketFd fd, const std::atomic<bool>& stopping) {
        test::RawRequest r;
        while (!stopping && r.ReadHead(fd) && r.ReadBody(fd)) {
          if (++posts > 1) return;  // has it all, closes without a word
          const std::string answer = test::JsonAnswer(200, R"({"msg":"100"})");
          if (test::Send(fd, answer.data(), answer.size()) <= 0) return;
        }
      },
      /*concurrent=*/true);
  const std::string url = server.BaseUrl() + "api/docs/nfenfce/upload";
  UploadClient client(options_);
  EXPECT_TRUE(client.UploadContent(url, kDefaultUploadKey, "<a/>", "a.xml").accepted);
  EXPECT_EQ(ThrownKind([&] { client.UploadContent(url, kDefaultUploadKey, "<b/>", "b.xml"); }),
            KindName(ErrorKind::kPortalConnectionLost));
  EXPECT_EQ(posts, 2);  // a once, b once
}

// From http on port 80 the POST may move to https on port 443 of the same
// host (nothing listens there: the attempt to connect shows it was
// followed), or stay on the origin; https on any other port is refused.
TEST_F(Upload, HttpOnPort80MayMoveToHttpsOn443Only) {
  std::string location;
  std::atomic<int> posts{0};
  std::unique_ptr<test::RawServer> port80;
  try {
    port80 = std::make_unique<test::RawServer>(
        [&](test::SocketFd fd, const std::atomic<bool>& stopping) {
          test::RawRequest r;
          while (!stopping && r.ReadHead(fd) && r.ReadBody(fd)) {
            ++posts;
            std::string answer = test::JsonAnswer(200, R"({"msg":"100"})");
            if (r.Path() == "/api") {
              answer = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
            }
            if (test::Send(fd, answer.data(), answer.size()) <= 0) return;
          }
        },
        /*concurrent=*/false, /*port=*/80);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "port 80 of 127.0.0.1 cannot be listened on here (taken, or not allowed)";
  }
  const std::string unreachable = KindName(ErrorKind::kPortalUnreachable);
  struct Case {
    std::string location;
    const char* outcome;  // "accepted", "refused", or the kind of error thrown
    int posts;            // reaching port 80
  };
  const Case cases[] = {
      {"http://127.0.0.1:80/outra", "accepted", 2},
      {"https://127.0.0.1/outra", unreachable.c_str(), 1},
      {"https://127.0.0.1:443/outra", unreachable.c_str(), 1},
      {"https://127.0.0.1:8443/outra", "refused", 1},
      {"http://127.0.0.1:8080/outra", "refused", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    location = c.location;
    posts = 0;
    UploadClient client(options_);
    std::string outcome;
    try {
      const UploadResult result = client.UploadContent("http://127.0.0.1/api", kDefaultUploadKey, "<a/>", "a.xml");
      outcome = result.accepted ? "accepted" : "refused";
      if (!result.accepted) {
        EXPECT_NE(result.answer.find("outra porta do servidor"), std::string::npos) << result.answer;
      }
    } catch (const Error& e) {
      outcome = KindName(e.kind());
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(posts, c.posts);
  }
}

TEST_F(Upload, FreeFunctionUploadsOnce) {
  EXPECT_TRUE(UploadXML(Url("api/docs/mdfe/upload"), "OtherKey", Doc("<mdfe/>"), "MDFe/x.xml"));
  auto uploads = portal_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].route, "api/docs/mdfe/upload");
  EXPECT_EQ(uploads[0].key, "OtherKey");
  EXPECT_EQ(uploads[0].filename, "MDFe/x.xml");
  EXPECT_EQ(uploads[0].content, "<mdfe/>");
}

}  // namespace
}  // namespace sz
