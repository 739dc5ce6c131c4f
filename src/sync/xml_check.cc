// The XML check with libxml2.
//
// A file passes when it parses as a well-formed, namespace-well-formed
// document. A document that declares a DTD is instead parsed into a tree with
// validation against the declarations it holds inline (the tree keeps each
// entity's content once, so many references to a large entity cost memory
// linear in the file's size, not quadratic time). Nothing is ever read
// from outside the file: no network, no external entity, no external DTD
// (the entity loader refuses every load), and entities are never substituted,
// so expansion bombs stay within libxml2's default limits.
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "config/errors.h"
#include "config/file_util.h"
#include "sync/processa.h"

namespace sz {
namespace {

xmlParserInputPtr RefuseEveryLoad(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(RefuseEveryLoad);
  });
}

constexpr int kBaseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                             XML_PARSE_NOBLANKS | XML_PARSE_NOCDATA;

struct ScanResult {
  bool well_formed = false;
  bool has_doctype = false;
  std::string first_error;  // "Linha L, coluna C: message"
};

// The parser's errors arrive here (warnings are left out); the first one is
// kept. The parser hands over its user data, which is the context itself.
void KeepFirstError(void* data, xmlErrorPtr error) {
  if (!error || error->level < XML_ERR_ERROR) return;
  auto* ctxt = static_cast<xmlParserCtxtPtr>(data);
  auto* result = ctxt ? static_cast<ScanResult*>(ctxt->_private) : nullptr;
  if (!result || !result->first_error.empty()) return;
  std::string message = error->message ? error->message : "erro sem descrição";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  result->first_error = "Linha " + std::to_string(error->line) + ", coluna " + std::to_string(error->int2) + ": " + message;
}

// A document type declaration ends the fast pass: the full pass decides.
// Without a tree the parser cannot keep an entity's parsed content and
// parses it again at every reference, so a small document that references a
// large entity many times would cost quadratic time here.
void NoteDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  static_cast<ScanResult*>(ctxt->_private)->has_doctype = true;
  xmlStopParser(ctxt);
}

// Fast pass: the parser's own checks (tags, namespaces, encoding) without
// building a tree, for documents without a document type declaration.
ScanResult CheckWellFormed(const std::string& data, const char* url) {
  ScanResult result;
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) throw std::bad_alloc();
  xmlSAXHandler sax;
  std::memcpy(&sax, ctxt->sax, sizeof sax);
  sax.startElementNs = nullptr;
  sax.endElementNs = nullptr;
  sax.characters = nullptr;
  sax.ignorableWhitespace = nullptr;
  sax.cdataBlock = nullptr;
  sax.comment = nullptr;
  sax.processingInstruction = nullptr;
  sax.internalSubset = NoteDoctype;
  sax.serror = KeepFirstError;
  std::memcpy(ctxt->sax, &sax, sizeof sax);
  ctxt->_private = &result;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, data.data(), static_cast<int>(data.size()), url, nullptr,
                                    kBaseOptions);
  result.well_formed = ctxt->wellFormed && ctxt->nsWellFormed && ctxt->errNo == 0;
  if (doc) xmlFreeDoc(doc);
  else result.well_formed = false;
  xmlFreeParserCtxt(ctxt);
  return result;
}

// Full pass with validation, for documents that declare a DTD.
ScanResult CheckValid(const std::string& data, const char* url) {
  ScanResult result;
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) throw std::bad_alloc();
  ctxt->sax->serror = KeepFirstError;
  ctxt->_private = &result;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, data.data(), static_cast<int>(data.size()), url, nullptr,
                                    kBaseOptions | XML_PARSE_DTDVALID);
  result.well_formed = doc && ctxt->wellFormed && ctxt->nsWellFormed && ctxt->valid;
  if (doc) xmlFreeDoc(doc);
  xmlFreeParserCtxt(ctxt);
  return result;
}

}  // namespace

XmlCheck CheckXML(const std::string& path) {
  InitOnce();
  std::string data;
  // A file that cannot be read, or is not a regular file, is not loadable.
  try {
    if (!ReadWholeFile(path, data)) return {false, "o arquivo não existe mais"};
  } catch (const Error& e) {
    if (!e.local_file()) throw;
    return {false, e.what()};
  }
  return CheckXMLContent(data, path);
}

XmlCheck CheckXMLContent(const std::string& data, const std::string& path) {
  InitOnce();
  if (data.size() > static_cast<size_t>(INT_MAX)) return {false, "arquivo grande demais para o leitor de XML"};
  ScanResult scan = CheckWellFormed(data, path.c_str());
  if (scan.has_doctype) scan = CheckValid(data, path.c_str());
  if (scan.well_formed) return {true, {}};
  if (scan.first_error.empty()) scan.first_error = "o documento não carregou";
  return {false, std::move(scan.first_error)};
}

bool IsValidXML(const std::string& path) { return CheckXML(path).valid; }

}  // namespace sz
