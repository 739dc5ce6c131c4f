// The test portal fixture itself: what it records, how it answers, and how
// strictly it reads a multipart body.
#include "support/test_portal.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace sz::test {
namespace {

const std::string kType = "multipart/form-data; boundary=XyZ";

std::string Body(const std::string& parts) { return parts + "--XyZ--\r\n"; }

const std::string kGoodBody = Body(
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"key\"\r\n"
    "\r\n"
    "KestrelMX\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"NFe/2024/doc.xml\"\r\n"
    "Content-Type: application/xml\r\n"
    "\r\n"
    "<a>\r\n-XyZ</a>\r\n");

TEST(ParseMultipart, ReadsPartsInOrder) {
  auto parts = ParseMultipart(kGoodBody, kType);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "key");
  EXPECT_FALSE(parts[0].has_filename);
  EXPECT_EQ(parts[0].headers.size(), 1u);
  EXPECT_EQ(parts[0].content, "KestrelMX");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_TRUE(parts[1].has_filename);
  EXPECT_EQ(parts[1].filename, "NFe/2024/doc.xml");
  EXPECT_EQ(parts[1].headers.find("content-type")->second, "application/xml");
  EXPECT_EQ(parts[1].content, "<a>\r\n-XyZ</a>");
}

TEST(ParseMultipart, RejectsEveryDeviation) {
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nv\r\n";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"LF line ends", "--XyZ\nContent-Disposition: form-data; name=\"key\"\n\nv\n--XyZ--\n"},
      {"no closing delimiter", part},
      {"closing delimiter without CR LF", part + "--XyZ--"},
      {"text after the closing delimiter", Body(part) + "x"},
      {"preamble", "x\r\n" + Body(part)},
      {"text after a delimiter", Body("--XyZ \r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n")},
      {"no Content-Disposition", Body("--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n")},
      {"not form-data", Body("--XyZ\r\nContent-Disposition: attachment; name=\"k\"\r\n\r\nv\r\n")},
      {"unquoted name", Body("--XyZ\r\nContent-Disposition: form-data; name=k\r\n\r\nv\r\n")},
      {"quote inside a value", Body("--XyZ\r\nContent-Disposition: form-data; name=\"k\"; filename=\"a\"b\"\r\n\r\nv\r\n")},
      {"repeated parameter", Body("--XyZ\r\nContent-Disposition: form-data; name=\"k\"; name=\"j\"\r\n\r\nv\r\n")},
      {"header without blank", Body("--XyZ\r\nContent-Disposition:form-data; name=\"k\"\r\n\r\nv\r\n")},
      {"bare LF in a header", Body("--XyZ\r\nContent-Disposition: form-data; name=\"k\nX\"\r\n\r\nv\r\n")},
      {"no header end", "--XyZ\r\nContent-Disposition: form-data; name=\"k\"\r\n"},
  };
  for (const auto& [label, body] : bad) {
    EXPECT_THROW(ParseMultipart(body, kType), std::runtime_error) << label;
  }
  EXPECT_THROW(ParseMultipart(kGoodBody, "multipart/form-data; boundary=\"XyZ\""), std::runtime_error);
  EXPECT_THROW(ParseMultipart(kGoodBody, "multipart/mixed; boundary=XyZ"), std::runtime_error);
}

TEST(TestPortal, RecordsRawRequestsAndAnswersFromTheScript) {
  TestPortal portal;
  portal.SetHandler([](const ReceivedRequest& r) {
    PortalReply reply;
    if (r.path == "/moved") {
      reply.status = 302;
      reply.headers.emplace("Location", "/elsewhere");
      reply.body = "";
    }
    return reply;
  });
  httplib::Client client("127.0.0.1", portal.Port());
  auto res = client.Post("/api/docs/cte/upload", kGoodBody, kType.c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"msg":"100"})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  auto moved = client.Get("/moved");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->get_header_value("Location"), "/elsewhere");

  auto requests = portal.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/docs/cte/upload");
  EXPECT_EQ(requests[0].body, kGoodBody);
  EXPECT_EQ(requests[0].Header("content-TYPE"), kType);
  for (const auto& [name, value] : requests[0].headers) EXPECT_EQ(name.find("REMOTE_"), std::string::npos) << name;
  EXPECT_EQ(requests[1].method, "GET");

  auto uploads = portal.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].route, "api/docs/cte/upload");
  EXPECT_EQ(uploads[0].key, "KestrelMX");
  EXPECT_EQ(uploads[0].filename, "NFe/2024/doc.xml");
  EXPECT_EQ(uploads[0].content, "<a>\r\n-XyZ</a>");

  portal.ClearRequests();
  EXPECT_TRUE(portal.Requests().empty());
}

TEST(TestPortal, DropClosesWithoutAnswerAfterReadingTheRequest) {
  TestPortal portal;
  PortalReply reply;
  reply.drop = true;
  portal.AlwaysReply(reply);
  httplib::Client client("127.0.0.1", portal.Port());
  auto res = client.Post("/x", "body", "text/plain");
  EXPECT_FALSE(res);
  ASSERT_EQ(portal.Requests().size(), 1u);
  EXPECT_EQ(portal.Requests()[0].body, "body");
}

}  // namespace
}  // namespace sz::test
