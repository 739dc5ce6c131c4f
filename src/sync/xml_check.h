// Whether a document loads as XML, with the parser's first error when it
// does not (xml_check.cc says how a DTD and entities are held in bounds).
#pragma once

#include <string>

namespace sz {

// True when the file loads as a well-formed (namespace-well-formed) XML
// document; a document declaring a DTD must also be valid against the parts
// of it held inline. Nothing is ever loaded from outside the file.
bool IsValidXML(const std::string& path);

// The same check, with the reason when the file does not pass: the parser's
// first error as "Linha L, coluna C: message", or why the file could not be
// read.
struct XmlCheck {
  bool valid = false;
  std::string error;
};
XmlCheck CheckXML(const std::string& path);
// The same check of a document already read; `path` only names it.
XmlCheck CheckXMLContent(const std::string& data, const std::string& path);

}  // namespace sz
