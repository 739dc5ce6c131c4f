/*
 * Tests the XML load check and the file fingerprint on files written into a temporary directory.
 * IsValidXML is run over a table of documents and must match each case's expected verdict.
 * GetFileHash must give upper-case SHA-1 hex for three contents. Opening a missing file must throw
 * an Error of kind "not found" whose message carries both the path and the system's reason.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/errors.h"
#include "support/error_kind.h"
#include "support/temp_dir.h"
#include "sync/file_hash.h"
#include "sync/xml_check.h"

namespace sz::test {
namespace {

// Prefixes the little-endian byte order mark and puts a zero byte after each char, so only ASCII
// input gives proper UTF-16LE: "ab" becomes the two-byte mark plus four bytes.
std::string Utf16LeWithBom(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// loadable is the verdict IsValidXML must return for content.
struct XmlCase {
  const char* name;
  std::string content;
  bool loadable;
};

TEST(IsValidXML, JudgesDocuments) {
  const XmlCase cases[] = {
      {"plain", "<a><b>x</b></a>", true},
      {"declaration_utf8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>S\xC3\xA3o</a>", true},
      {"latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>S\xE3o</a>", true},
      {"utf16_bom", Utf16LeWithBom("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>x</a>"), true},
      {"utf8_bom", "\xEF\xBB\xBF<a/>", true},
      {"namespaces", "<n:a xmlns:n=\"urn:x\"><n:b/></n:a>", true},
      {"sample_nfe", SampleXml(1), true},
      {"unclosed", "<a><b></a>", false},
      {"two_roots", "<a/><b/>", false},
      {"text_only", "hello", false},
      {"empty", "", false},
      {"undeclared_prefix", "<n:a><n:b/></n:a>", false},
      {"bad_utf8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xC3\x28</a>", false},
      {"binary", std::string("\x00\x01\x02\xFF\xFE\x00", 6), false},
      {"inline_dtd_valid", "<!DOCTYPE a [<!ELEMENT a (b)><!ELEMENT b (#PCDATA)>]><a><b>x</b></a>", true},
      {"inline_dtd_invalid", "<!DOCTYPE a [<!ELEMENT a (b)><!ELEMENT b (#PCDATA)>]><a><c/></a>", false},
      {"undefined_entity", "<a>&nope;</a>", false},
  };
  // All cases share one directory and each file is named after its case, so case names must stay
  // unique: "plain" becomes plain.xml.
  TempDir dir;
  for (const auto& c : cases) {
    std::string path = dir / (std::string(c.name) + ".xml");
    WriteFile(path, c.content);
    EXPECT_EQ(IsValidXML(path), c.loadable) << c.name;
  }
}

// Neither a missing path nor a directory named like an XML file may throw; both must read as not
// loadable.
TEST(IsValidXML, UnreadableIsNotLoadable) {
  TempDir dir;
  EXPECT_FALSE(IsValidXML(dir / "missing.xml"));
  MakeDirs(dir / "folder.xml");
  EXPECT_FALSE(IsValidXML(dir / "folder.xml"));
}

TEST(GetFileHash, Sha1AsUpperCaseHex) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
      {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {std::string(200000, 'a'), "EC99ADDA39F462070E2C7ECBC8433E70DC9FB54C"},
  };
  // Each pass overwrites the same file, and the content size sent on failure identifies the case.
  for (const auto& [content, hex] : cases) {
    WriteFile(dir / "f.xml", content);
    EXPECT_EQ(GetFileHash(dir / "f.xml"), hex) << content.size();
  }
}

TEST(GetFileHash, OpenFailureNamesFileAndReason) {
  TempDir dir;
  std::string path = dir / "gone.xml";
  // This checks the error's kind first, then the second call checks that its message has the path
  // and the system's wording.
  EXPECT_EQ(ThrownKind([&] { GetFileHash(path); }), "not found");
  try {
    GetFileHash(path);
    FAIL() << "no error";
  } catch (const Error& e) {
    std::string what = e.what();
    EXPECT_NE(what.find(path), std::string::npos) << what;
    EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace sz::test
