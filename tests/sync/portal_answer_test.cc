/*
 * ParsePortalAnswer sorts a portal's reply body into five kinds (accepted, refused, no msg, not
 * JSON, not an object) and also fills a compact rewrite of the object and a one-line `shown` text
 * for the log. These tests fix each of those outputs through tables of bodies. Only the top-level
 * member named exactly msg decides acceptance. Text that is not UTF-8 goes through
 * DecodeUtf8Lossy, so it changes what is shown but never the verdict. ReadPortalAnswer is the
 * boolean front that the upload path calls; it must decide without writing to the log.
 */
#include "sync/portal_answer.h"

#include <gtest/gtest.h>

#include "config/errors.h"
#include "support/param_name.h"
#include "support/temp_dir.h"

namespace sz {
namespace {

using Kind = PortalAnswer::Kind;

// One row of the classification table: a label that names the case and becomes its test name, a
// raw body, and the kind the body must give.
struct KindCase {
  const char* label;
  std::string body;
  Kind kind;
};

// gtest finds this overload by argument-dependent lookup when it prints a failing parameter, so
// only the label is printed. Without it, a 100000-byte nesting body would be dumped into the
// output.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.label; }

// An empty fixture; each row of the table below runs as its own test through GetParam.
class PortalAnswerKind : public ::testing::TestWithParam<KindCase> {};

// Only `kind` is checked here; `compact` and `shown` are left to the tables further down.
TEST_P(PortalAnswerKind, Classifies) {
  const KindCase& c = GetParam();
  EXPECT_EQ(ParsePortalAnswer(c.body).kind, c.kind) << c.label << ": " << c.body;
}

using namespace std::string_literals;

// The bodies with embedded NULs use the s literal so the std::string keeps the NUL; built from a
// char pointer, the body would end at it. Deep nesting must be read to the end, not refused for
// depth. 100000 unclosed brackets give kNotJson, while the same brackets closed give kNotObject.
// Each label must map through ParamName to a distinct test name.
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
        // Bytes that are not UTF-8 are read as U+FFFD, and msg decides.
        KindCase{"invalid UTF-8 in a string", "{\"msg\":\"100\",\"a\":\"\xFF\"}", Kind::kAccepted},
        KindCase{"Latin-1 text", "{\"msg\":\"100\",\"texto\":\"N\xE3o\"}", Kind::kAccepted},
        KindCase{"Latin-1 msg", "{\"msg\":\"N\xE3o\"}", Kind::kRefused},
        KindCase{"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}", Kind::kNoMsg},
        KindCase{"invalid UTF-8 outside strings", "{\"msg\":\"100\"}\xFF", Kind::kNotJson},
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

// A body that has no top-level msg, and the exact text expected in PortalAnswer::compact.
struct CompactCase {
  std::string body;
  std::string compact;
};

// Failures print the whole body here, since every body in this table is short.
void PrintTo(const CompactCase& c, std::ostream* os) { *os << c.body; }

class PortalAnswerCompact : public ::testing::TestWithParam<CompactCase> {};

// `compact` is compared only after the kind is confirmed as kNoMsg. Every row lacks a top-level
// member spelled msg, including the row where msg is nested and the row spelled Msg.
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

// What a refusal shows in its log line.
TEST(PortalAnswerShown, OneLineOfWhatThePortalSaid) {
  // A body, the kind it must give, and the exact `shown` text for the log line.
  struct Case {
    std::string body;
    Kind kind;
    std::string shown;
  };
  // 6 + 300 + 7 = 313 characters of non-JSON, long enough to show the cut at the first 200.
  const std::string long_page = "<html>" + std::string(300, 'x') + "</html>";
  // Truncation counts characters and reports the bytes left out. 999 a plus é fill 1000
  // characters, and the dropped é (2 bytes) plus z (1 byte) give "+3 bytes". For the lista object,
  // the 10-character prefix `{"lista":"` leaves room for 990 b. The compact form is 10 + 2000 + 2
  // = 2012 characters, and 2012 − 1000 = 1012. Exactly 1000 c are not cut. Inside shown, line
  // breaks and control characters stay escaped, so the text remains on one line.
  const Case cases[] = {
      // msg: a string's own text, any other value as compact JSON.
      {R"({"msg":"Chave de acesso duplicada","id":7})", Kind::kRefused, "Chave de acesso duplicada"},
      {R"({"msg":"200"})", Kind::kRefused, "200"},
      {R"({"msg":"linha 1\r\nlinha 2\u0007"})", Kind::kRefused, R"(linha 1\r\nlinha 2\u0007)"},
      {R"({"msg":1e2})", Kind::kRefused, "1e2"},
      {R"({"msg":null,"x":1})", Kind::kRefused, "null"},
      {R"({"a":1,"msg":{"code":7,"list":[1,{"b":"c/d"}]},"z":2})", Kind::kRefused,
       R"({"code":7,"list":[1,{"b":"c\/d"}]})"},
      {R"({"msg":[]})", Kind::kRefused, "[]"},
      {"{\"msg\":\"N\xE3o\"}", Kind::kRefused, "N\xEF\xBF\xBDo"},
      // No msg: the compact object.
      {"{\"MSG\":\"100\",\"d\":\"a/b \xC3\xA9\"}", Kind::kNoMsg, R"({"MSG":"100","d":"a\/b \u00E9"})"},
      {R"({"x":"one\r\ntwo"})", Kind::kNoMsg, R"({"x":"one\r\ntwo"})"},
      // Not JSON: the first 200 characters, line breaks escaped.
      {"<html>\r\n<h1>404 Not Found</h1>\n</html>", Kind::kNotJson, R"(<html>\r\n<h1>404 Not Found</h1>\n</html>)"},
      {"", Kind::kNotJson, ""},
      {long_page, Kind::kNotJson, long_page.substr(0, 200)},
      // A long msg or object is cut at 1000 characters (not bytes), saying how much was left out.
      {"{\"msg\":\"" + std::string(999, 'a') + "\xC3\xA9\xC3\xA9z\"}", Kind::kRefused,
       std::string(999, 'a') + "\xC3\xA9… (+3 bytes)"},
      {"{\"lista\":\"" + std::string(2000, 'b') + "\"}", Kind::kNoMsg,
       "{\"lista\":\"" + std::string(1000 - 10, 'b') + "… (+1012 bytes)"},
      {"{\"msg\":\"" + std::string(1000, 'c') + "\"}", Kind::kRefused, std::string(1000, 'c')},
      // Characters, not bytes: 199 x and one two-byte letter.
      {std::string(199, 'x') + "\xC3\xA9" + "tail", Kind::kNotJson, std::string(199, 'x') + "\xC3\xA9"},
  };
  // Both kind and shown are checked for every row, so a row cannot pass with the right text under
  // the wrong kind.
  for (const Case& c : cases) {
    const PortalAnswer answer = ParsePortalAnswer(c.body);
    EXPECT_EQ(answer.kind, c.kind) << c.body;
    EXPECT_EQ(answer.shown, c.shown) << c.body;
  }
}

// Each maximal ill-formed part becomes one U+FFFD; what follows is kept.
TEST(DecodeUtf8Lossy, ReplacesIllFormedSequencesAsADecoderDoes) {
  // The three UTF-8 bytes of U+FFFD, the replacement character each ill-formed part turns into.
  const std::string R = "\xEF\xBF\xBD";
  // A truncated but otherwise valid prefix counts as one part. E2 82 followed by '(' gives one
  // replacement, and the '(' is kept. A lead byte that can never start a form, or whose next byte
  // falls outside its allowed range (C0, E0 80, ED A0, F4 90), stands alone. Each continuation
  // byte after it then becomes its own replacement: F4 90 80 80 gives four.
  const std::pair<std::string, std::string> cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"ação \xF0\x9F\x98\x80", "ação \xF0\x9F\x98\x80"},
      {"N\xE3o", "N" + R + "o"},                   // Latin-1 ã
      {"\xFF\xFE", R + R},                         // never a lead byte
      {"\x80", R},                                  // stray continuation
      {"\xC0\xAF", R + R},                         // overlong: C0 never leads
      {"\xE0\x80\x80", R + R + R},                // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},                // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},       // beyond U+10FFFF
      {"\xE2\x82", R},                             // truncated at the end
      {"\xE2\x82(", R + "("},                      // truncated before ASCII
      {"\xF0\x9F\x98", R},                        // truncated four-byte form
      {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + R},  // € then a lone lead
  };
  // Each input is printed raw on failure; bytes that are not UTF-8 may show garbled in the output.
  for (const auto& [in, out] : cases) EXPECT_EQ(DecodeUtf8Lossy(in), out) << in;
}

// ReadPortalAnswer returns true only for an accepted answer. Latin-1 bytes in another member do
// not change that. ProgramHome gives the run a home whose log lines can be read back, so the test
// can prove that deciding wrote nothing.
TEST(ReadPortalAnswer, DecidesAndLogsNothing) {
  test::ProgramHome home;
  EXPECT_TRUE(ReadPortalAnswer(R"({"msg":"100"})"));
  EXPECT_TRUE(ReadPortalAnswer(R"({"msg":100})"));
  EXPECT_TRUE(ReadPortalAnswer("{\"msg\":\"100\",\"t\":\"N\xE3o\"}"));
  EXPECT_FALSE(ReadPortalAnswer(R"({"msg":"200"})"));
  EXPECT_FALSE(ReadPortalAnswer(R"({"MSG":"100"})"));
  EXPECT_FALSE(ReadPortalAnswer("<html>Bad Gateway</html>"));
  EXPECT_FALSE(ReadPortalAnswer(""));
  // Not even a refusal or a non-JSON body may leave a line in the log.
  EXPECT_TRUE(home.LogLines().empty());
}

// A JSON value that is not an object makes ReadPortalAnswer throw Error instead of returning
// false, while ParsePortalAnswer reports kNotObject for the same bodies. ADD_FAILURE runs only if
// no exception came. An exception of another type escapes the body and still fails the test.
TEST(ReadPortalAnswer, NonObjectValueThrowsInvalidClassTypecast) {
  for (const char* body : {R"([{"msg":"100"}])", R"("100")", "100", "null", "true"}) {
    try {
      ReadPortalAnswer(body);
      ADD_FAILURE() << "no error for " << body;
    } catch (const Error& e) {
      // The message text is fixed exactly, so this case stays apart from other errors.
      EXPECT_STREQ(e.what(), "Invalid class typecast") << body;
    }
  }
}

}  // namespace
}  // namespace sz
