#include "sync/portal_answer.h"

#include <gtest/gtest.h>

#include "config/errors.h"
#include "support/param_name.h"
#include "support/temp_dir.h"

namespace sz {
namespace {

using Kind = PortalAnswer::Kind;

struct KindCase {
  const char* label;
  std::string body;
  Kind kind;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.label; }

class PortalAnswerKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(PortalAnswerKind, Classifies) {
  const KindCase& c = GetParam();
  EXPECT_EQ(ParsePortalAnswer(c.body).kind, c.kind) << c.label << ": " << c.body;
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, PortalAnswerKind,
    ::testing::Values(
        // msg decides: only the text 100, as a string or a number written exactly so.
        KindCase{"string 100", R"({"msg":"100"})", Kind::kAccepted},
        KindCase{"number 100", R"({"msg":100})", Kind::kAccepted},
        KindCase{"other members around", R"({"ok":true,"msg":"100","n":[1]})", Kind::kAccepted},
        KindCase{"100.0", R"({"msg":100.0})", Kind::kRefused},
        KindCase{"1e2", R"({"msg":1e2})", Kind::kRefused},
        KindCase{"-100", R"({"msg":-100})", Kind::kRefused},
        KindCase{"leading space", R"({"msg":" 100"})", Kind::kRefused},
        KindCase{"trailing space", R"({"msg":"100 "})", Kind::kRefused},
        KindCase{"true", R"({"msg":true})", Kind::kRefused},
        KindCase{"null", R"({"msg":null})", Kind::kRefused},
        KindCase{"object", R"({"msg":{}})", Kind::kRefused},
        KindCase{"object holding 100", R"({"msg":{"msg":"100"}})", Kind::kRefused},
        KindCase{"array", R"({"msg":[]})", Kind::kRefused},
        KindCase{"array holding 100", R"({"msg":["100"]})", Kind::kRefused},
        KindCase{"string 200", R"({"msg":"200"})", Kind::kRefused},
        KindCase{"first msg wins (accepted)", R"({"msg":"100","msg":"200"})", Kind::kAccepted},
        KindCase{"first msg wins (refused)", R"({"msg":"200","msg":"100"})", Kind::kRefused},
        KindCase{"escaped key is still msg", R"({"\u006dsg":"100"})", Kind::kAccepted},
        KindCase{"escaped value is still 100", R"({"msg":"\u0031\u0030\u0030"})", Kind::kAccepted},
        // No member named exactly msg.
        KindCase{"upper-case MSG", R"({"MSG":"100"})", Kind::kNoMsg},
        KindCase{"msg only nested", R"({"data":{"msg":"100"}})", Kind::kNoMsg},
        KindCase{"msg only inside an array", R"({"data":[{"msg":"100"}]})", Kind::kNoMsg},
        KindCase{"empty object", "{}", Kind::kNoMsg},
        // Blanks around the value: space, tab, LF, CR only.
        KindCase{"blanks around", " \t\r\n{\"msg\":\"100\"}\r\n\t ", Kind::kAccepted},
        KindCase{"vertical tab before", "\v{\"msg\":\"100\"}", Kind::kNotJson},
        KindCase{"form feed after", "{\"msg\":\"100\"}\f", Kind::kNotJson},
        KindCase{"no-break space after", "{\"msg\":\"100\"}\xC2\xA0", Kind::kNotJson},
        KindCase{"byte-order mark before", "\xEF\xBB\xBF{\"msg\":\"100\"}", Kind::kNotJson},
        // Not exactly one JSON value.
        KindCase{"empty body", "", Kind::kNotJson},
        KindCase{"only blanks", " \r\n", Kind::kNotJson},
        KindCase{"trailing text", R"({"msg":"100"} ok)", Kind::kNotJson},
        KindCase{"two objects", R"({"msg":"100"}{"msg":"100"})", Kind::kNotJson},
        KindCase{"NUL after the value", "{\"msg\":\"100\"}\0"s, Kind::kNotJson},
        KindCase{"NUL inside a string", "{\"msg\":\"1\0\"}"s, Kind::kNotJson},
        KindCase{"truncated", R"({"msg":"10)", Kind::kNotJson},
        KindCase{"comment", R"({"msg":"100"} // ok)", Kind::kNotJson},
        KindCase{"single quotes", R"({'msg':'100'})", Kind::kNotJson},
        KindCase{"HTML page", "<html><body><h1>500 Internal Server Error</h1></body></html>", Kind::kNotJson},
        KindCase{"invalid UTF-8 in a string", "{\"msg\":\"100\",\"a\":\"\xFF\"}", Kind::kNotJson},
        KindCase{"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}", Kind::kNotJson},
        KindCase{"NaN", R"({"msg":NaN})", Kind::kNotJson},
        KindCase{"deep nesting left open", std::string(100000, '['), Kind::kNotJson},
        // A JSON value that is not an object.
        KindCase{"array answer", R"([{"msg":"100"}])", Kind::kNotObject},
        KindCase{"string", R"("100")", Kind::kNotObject},
        KindCase{"number", "100", Kind::kNotObject},
        KindCase{"null value", "null", Kind::kNotObject},
        KindCase{"false value", " false ", Kind::kNotObject},
        KindCase{"deep array", std::string(100000, '[') + std::string(100000, ']'), Kind::kNotObject}),
    [](const auto& info) { return test::ParamName(info.param.label); });

struct CompactCase {
  std::string body;
  std::string compact;
};

void PrintTo(const CompactCase& c, std::ostream* os) { *os << c.body; }

class PortalAnswerCompact : public ::testing::TestWithParam<CompactCase> {};

TEST_P(PortalAnswerCompact, RewritesTheObject) {
  const CompactCase& c = GetParam();
  PortalAnswer answer = ParsePortalAnswer(c.body);
  ASSERT_EQ(answer.kind, Kind::kNoMsg) << c.body;
  EXPECT_EQ(answer.compact, c.compact) << c.body;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortalAnswerCompact,
    ::testing::Values(
        CompactCase{R"({"MSG":"100"})", R"({"MSG":"100"})"},
        CompactCase{"{}", "{}"},
        CompactCase{R"( { "a" : "a/b" } )", R"({"a":"a\/b"})"},
        // é sent as UTF-8 and as an escape, ç in a name.
        CompactCase{"{\"a\":\"\xC3\xA9\"}", R"({"a":"\u00E9"})"},
        CompactCase{R"({"a":"\u00e9"})", R"({"a":"\u00E9"})"},
        CompactCase{"{\"\xC3\xA7/\":1}", R"({"\u00E7\/":1})"},
        // Short escapes, other control characters as \u00XX, 127 unchanged.
        CompactCase{R"({"c":"\b\t\n\f\r\u0000\u0001\u001f\u007f"})",
                    "{\"c\":\"\\b\\t\\n\\f\\r\\u0000\\u0001\\u001F\x7F\"}"},
        CompactCase{R"({"q":"say \"hi\" \\ back\/"})", R"({"q":"say \"hi\" \\ back\/"})"},
        // Every UTF-16 unit above 127: a character outside the BMP is two.
        CompactCase{"{\"e\":\"\xF0\x9F\x98\x80\"}", R"({"e":"\uD83D\uDE00"})"},
        CompactCase{R"({"e":"\ud83d\ude00"})", R"({"e":"\uD83D\uDE00"})"},
        CompactCase{"{\"u\":\"\xE2\x80\xA8\xEF\xBF\xBF\xC2\x80\"}", R"({"u":"\u2028\uFFFF\u0080"})"},
        // Numbers as received, words, arrays and nesting, order and duplicates kept.
        CompactCase{R"({"n":-0,"m":1.50E+3,"k":1e-2,"z":0.0})", R"({"n":-0,"m":1.50E+3,"k":1e-2,"z":0.0})"},
        CompactCase{"{\"t\":true,\r\n\"f\":false,\t\"x\":null}", R"({"t":true,"f":false,"x":null})"},
        CompactCase{R"({"a":[1, "2" ,[],{}, [null,[true]]],"o":{"p":{"q":[]}}})",
                    R"({"a":[1,"2",[],{},[null,[true]]],"o":{"p":{"q":[]}}})"},
        CompactCase{R"({"b":2,"a":1,"b":3})", R"({"b":2,"a":1,"b":3})"},
        CompactCase{R"({"err":{"msg":"100"},"Msg":"x"})", R"({"err":{"msg":"100"},"Msg":"x"})"},
        CompactCase{R"({"":""})", R"({"":""})"}));

class PortalAnswerLog : public ::testing::Test {
 protected:
  test::ProgramHome home_;

  std::vector<std::string> UploadXmlLines() const {
    std::vector<std::string> found;
    for (const std::string& line : home_.LogLines()) {
      if (line.find("UploadXML") != std::string::npos) found.push_back(line);
    }
    return found;
  }
};

TEST_F(PortalAnswerLog, ObjectWithoutMsgIsLoggedAndRefused) {
  EXPECT_FALSE(ReadPortalAnswer("{\"MSG\":\"100\",\"d\":\"a/b \xC3\xA9\"}"));
  auto lines = UploadXmlLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string tail = R"(-ERRO-Class: UploadXML-mensagem: {"MSG":"100","d":"a\/b \u00E9"})";
  ASSERT_GE(lines[0].size(), tail.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
}

TEST_F(PortalAnswerLog, ControlCharactersCannotBreakTheLogLine) {
  EXPECT_FALSE(ReadPortalAnswer(R"({"x":"one\r\ntwo"})"));
  auto lines = UploadXmlLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"({"x":"one\r\ntwo"})"), std::string::npos) << lines[0];
}

TEST_F(PortalAnswerLog, AcceptedRefusedAndNotJsonLogNothing) {
  EXPECT_TRUE(ReadPortalAnswer(R"({"msg":"100"})"));
  EXPECT_TRUE(ReadPortalAnswer(R"({"msg":100})"));
  EXPECT_FALSE(ReadPortalAnswer(R"({"msg":"200"})"));
  EXPECT_FALSE(ReadPortalAnswer("<html>Bad Gateway</html>"));
  EXPECT_FALSE(ReadPortalAnswer(""));
  EXPECT_TRUE(UploadXmlLines().empty());
}

TEST_F(PortalAnswerLog, NonObjectValueThrowsInvalidClassTypecast) {
  for (const char* body : {R"([{"msg":"100"}])", R"("100")", "100", "null", "true"}) {
    try {
      ReadPortalAnswer(body);
      ADD_FAILURE() << "no error for " << body;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Invalid class typecast") << body;
    }
  }
  EXPECT_TRUE(UploadXmlLines().empty());
}

}  // namespace
}  // namespace sz
