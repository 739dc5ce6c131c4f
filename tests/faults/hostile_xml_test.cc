// Hostile XML documents in a watched folder: nothing they name is fetched
// (the test portal, which they point at, sees only the uploads), and each is
// judged like any other file, without expanding what it declares.
#include "faults/fault_cases.h"

namespace sz::test {
namespace {

using ::testing::IsEmpty;

struct Hostile {
  const char* name;
  std::string content;
  bool loadable;  // libxml2's verdict with nothing loaded and nothing expanded
};

// Declares the root element in the internal subset.
std::string Declared(std::string doc) {
  size_t at = doc.find("<!DOCTYPE nfe [") + std::string("<!DOCTYPE nfe [").size();
  return doc.insert(at, "<!ELEMENT nfe (#PCDATA)>");
}

std::vector<Hostile> HostileDocuments(const std::string& portal, const std::string& secret_file) {
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE nfe [\n<!ENTITY lol \"lol\">\n";
  laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n";
  for (int i = 2; i <= 9; ++i) {
    std::string ref = "&lol" + std::to_string(i - 1) + ";";
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += ref;
    laughs += "\">\n";
  }
  laughs += "]>\n<nfe>&lol9;</nfe>\n";

  std::string quadratic = "<?xml version=\"1.0\"?>\n<!DOCTYPE nfe [<!ENTITY a \"" + std::string(50000, 'a') + "\">]>\n<nfe>";
  for (int i = 0; i < 50000; ++i) quadratic += "&a;";
  quadratic += "</nfe>\n";

  // Declarations past the checker's cap on the internal subset (1 MiB).
  std::string many_declarations = "<?xml version=\"1.0\"?>\n<!DOCTYPE nfe [<!ELEMENT nfe (#PCDATA)>\n";
  for (int i = 0; many_declarations.size() < (1u << 20) + 4096; ++i) {
    many_declarations += "<!ENTITY e" + std::to_string(i) + " \"x\">\n";
  }
  many_declarations += "]>\n<nfe>&e1;</nfe>\n";

  // A declared document whose body is many small elements, checked by the
  // validating reader to its end: valid, and the same with one element the
  // DTD does not allow at the very end.
  const std::string declared_head =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE nfe [<!ELEMENT nfe (item*)><!ELEMENT item (#PCDATA)>]>\n<nfe>";
  std::string long_body;
  for (int i = 0; i < 100000; ++i) long_body += "<item>" + std::to_string(i) + "</item>";

  return {
      {"internal_subset_over_cap", many_declarations, false},
      {"declared_long_body", declared_head + long_body + "</nfe>\n", true},
      {"declared_long_body_invalid_at_end", declared_head + long_body + "<other/></nfe>\n", false},
      {"external_entity_file",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE nfe [<!ENTITY x SYSTEM \"file://" + secret_file + "\">]>\n<nfe>&x;</nfe>\n",
       false},
      {"external_entity_http",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE nfe [<!ENTITY x SYSTEM \"" + portal + "evil/entity\">]>\n<nfe>&x;</nfe>\n",
       false},
      {"external_dtd", "<?xml version=\"1.0\"?>\n<!DOCTYPE nfe SYSTEM \"" + portal + "evil/dtd\">\n<nfe/>\n",
       false},
      {"parameter_entity",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE nfe [<!ENTITY % p SYSTEM \"" + portal + "evil/param\"> %p;]>\n<nfe/>\n",
       false},
      {"billion_laughs", laughs, false},
      {"quadratic_blowup", quadratic, false},
      // The same with the element declared, so that only the entities decide.
      {"billion_laughs_declared", Declared(laughs), false},
      {"quadratic_blowup_declared", Declared(quadratic), true},
      {"external_entity_http_declared",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE nfe [<!ELEMENT nfe (#PCDATA)><!ENTITY x SYSTEM \"" + portal +
           "evil/entity\">]>\n<nfe>&x;</nfe>\n",
       true},
      {"internal_entity_declared",  // a harmless entity: loadable
       "<?xml version=\"1.0\"?>\n<!DOCTYPE nfe [<!ELEMENT nfe (#PCDATA)><!ENTITY x \"ok\">]>\n<nfe>&x;</nfe>\n",
       true},
  };
}

TEST(HostileXml, NothingFetchedEachJudged) {
  FaultHarness h;
  TwoFolders f(h);
  const std::string secret_file = h.home().dir() + "/secret.txt";
  WriteFile(secret_file, "SEGREDO-LOCAL");
  const auto docs = HostileDocuments(h.portal().BaseUrl(), secret_file);
  std::set<RouteHash> expected = {f.sent_a, f.sent_b};
  for (const auto& d : docs) {
    WriteFile(f.nfe + "/" + d.name + ".xml", d.content);
    EXPECT_EQ(IsValidXML(f.nfe + "/" + d.name + ".xml"), d.loadable) << d.name;
    if (d.loadable) expected.emplace(kNfeRoute, Sha1Hex(d.content));
  }

  for (int run = 0; run < 2; ++run) {
    RunOutcome out = h.Step();
    ExpectCleanRun(out, expected);
    for (const auto& d : docs) {
      // Logged once per program start: at the first run only.
      EXPECT_EQ(out.LogCount("/" + std::string(d.name) + ".xml XML INVÁLIDO. Linha "), !d.loadable && run == 0 ? 1u : 0u)
          << d.name;
    }
    EXPECT_EQ(out.LogCount("/internal_subset_over_cap.xml XML INVÁLIDO. Linha "), run == 0 ? 1u : 0u);
    EXPECT_EQ(out.LogCount(": as declarações internas do DTD passam de 1024 KiB, o limite do verificador"),
              run == 0 ? 1u : 0u);
    // What was sent is the file as it is, nothing it refers to.
    for (const auto& u : out.uploads) EXPECT_EQ(u.content.find("SEGREDO-LOCAL"), std::string::npos);
  }
  for (const auto& r : h.portal().Requests()) {
    EXPECT_EQ(r.method, "POST") << r.path;
    EXPECT_EQ(r.path.find("/evil/"), std::string::npos) << r.path;
  }
  EXPECT_EQ(h.portal().Uploads().size(), expected.size());
}

}  // namespace
}  // namespace sz::test
