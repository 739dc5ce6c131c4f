// The XML check with libxml2.
//
// A file passes when it parses as a well-formed, namespace-well-formed
// document. A document that declares a DTD must also be valid against the
// declarations it holds inline; it is read a second time by a validating
// reader that keeps only the current element's ancestors, not a tree of
// the whole document (the parser still keeps each entity's content once, so
// many references to a large entity cost memory linear in the file's size,
// not quadratic time). The inline declarations are held in tables while a
// document is checked: their text is capped at kMaxInternalSubsetBytes, and
// a document with more is judged not loadable, so memory stays bounded
// whatever the file. Nothing is ever read from outside the file: no network,
// no external entity, no external DTD (the entity loader refuses every
// load), and entities are never substituted, so expansion bombs stay within
// libxml2's default limits (XML_PARSE_HUGE is never set).
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include "config/errors.h"
#include "config/file_util.h"
#include "sync/xml_check.h"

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

// The most text a document's inline declarations (its internal subset) may
// take, far beyond any real one: fiscal documents declare none.
constexpr long kMaxInternalSubsetBytes = 1L << 20;

// The document is handed to the parser in pieces from the caller's string,
// so that the parser does not hold a second copy of it.
struct PieceReader {
  const std::string& data;
  size_t at = 0;
};
int ReadPiece(void* context, char* buffer, int len) {
  auto* reader = static_cast<PieceReader*>(context);
  const size_t n = std::min(static_cast<size_t>(len), reader->data.size() - reader->at);
  std::memcpy(buffer, reader->data.data() + reader->at, n);
  reader->at += n;
  return static_cast<int>(n);
}
int CloseNothing(void*) { return 0; }

struct ScanResult {
  bool well_formed = false;
  bool has_doctype = false;
  bool subset_too_large = false;
  long subset_start = 0;     // where the internal subset begins, in bytes
  std::string first_error;  // "Linha L, coluna C: message"
};

void KeepError(ScanResult* result, xmlErrorPtr error) {
  if (!result || !error || error->level < XML_ERR_ERROR || !result->first_error.empty()) return;
  std::string message = error->message ? error->message : "erro sem descrição";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  result->first_error = "Linha " + std::to_string(error->line) + ", coluna " + std::to_string(error->int2) + ": " + message;
}

// The parser's errors arrive here (warnings are left out); the first one is
// kept. The parser hands over its user data, which is the context itself.
void KeepFirstError(void* data, xmlErrorPtr error) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(data);
  KeepError(ctxt ? static_cast<ScanResult*>(ctxt->_private) : nullptr, error);
}

// The same for the validating reader, which hands over the result itself.
void KeepFirstReaderError(void* data, xmlErrorPtr error) { KeepError(static_cast<ScanResult*>(data), error); }

ScanResult& ResultOf(void* ctx) { return *static_cast<ScanResult*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

// Bytes of the document read so far (not counting the text of parameter
// entities being expanded).
long DocumentOffset(xmlParserCtxtPtr ctxt) {
  xmlParserInputPtr input = ctxt->inputNr > 0 ? ctxt->inputTab[0] : ctxt->input;
  if (!input || !input->cur || !input->base) return 0;
  return static_cast<long>(input->consumed) + static_cast<long>(input->cur - input->base);
}

// True while the internal subset read so far is within the cap; past it the
// parse ends and the document is judged too large to check.
bool SubsetWithinCap(void* ctx) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  ScanResult& result = ResultOf(ctx);
  if (result.subset_too_large) return false;
  if (DocumentOffset(ctxt) - result.subset_start <= kMaxInternalSubsetBytes) return true;
  result.subset_too_large = true;
  const xmlParserInputPtr input = ctxt->inputNr > 0 ? ctxt->inputTab[0] : ctxt->input;
  result.first_error = "Linha " + std::to_string(input ? input->line : 0) + ", coluna " +
                       std::to_string(input ? input->col : 0) +
                       ": as declarações internas do DTD passam de " +
                       std::to_string(kMaxInternalSubsetBytes >> 10) + " KiB, o limite do verificador";
  xmlStopParser(ctxt);
  return false;
}

// The declarations of the internal subset go to libxml2's own tables (the
// entities must be known to judge the subset) only while it is within the
// cap, so a document made of declarations cannot fill memory.
void NoteDoctype(void* ctx, const xmlChar* name, const xmlChar* external_id, const xmlChar* system_id) {
  ScanResult& result = ResultOf(ctx);
  result.has_doctype = true;
  result.subset_start = DocumentOffset(static_cast<xmlParserCtxtPtr>(ctx));
  xmlSAX2InternalSubset(ctx, name, external_id, system_id);
}
void CappedEntityDecl(void* ctx, const xmlChar* name, int type, const xmlChar* public_id, const xmlChar* system_id,
                      xmlChar* content) {
  if (SubsetWithinCap(ctx)) xmlSAX2EntityDecl(ctx, name, type, public_id, system_id, content);
}
void CappedElementDecl(void* ctx, const xmlChar* name, int type, xmlElementContentPtr content) {
  if (SubsetWithinCap(ctx)) xmlSAX2ElementDecl(ctx, name, type, content);
}
void CappedAttributeDecl(void* ctx, const xmlChar* elem, const xmlChar* fullname, int type, int def,
                         const xmlChar* default_value, xmlEnumerationPtr tree) {
  if (SubsetWithinCap(ctx)) xmlSAX2AttributeDecl(ctx, elem, fullname, type, def, default_value, tree);
  else xmlFreeEnumeration(tree);  // the declaration's handler owns it
}
void CappedNotationDecl(void* ctx, const xmlChar* name, const xmlChar* public_id, const xmlChar* system_id) {
  if (SubsetWithinCap(ctx)) xmlSAX2NotationDecl(ctx, name, public_id, system_id);
}
void CappedUnparsedEntityDecl(void* ctx, const xmlChar* name, const xmlChar* public_id, const xmlChar* system_id,
                              const xmlChar* notation) {
  if (SubsetWithinCap(ctx)) xmlSAX2UnparsedEntityDecl(ctx, name, public_id, system_id, notation);
}
// The internal subset is over (this is where an external one would load):
// the validating pass decides the rest.
void SubsetEnd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  if (SubsetWithinCap(ctx)) xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

// Fast pass: the parser's own checks (tags, namespaces, encoding) without
// building a tree. For a document with a document type declaration it only
// measures the internal subset, and stops where the subset ends.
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
  sax.entityDecl = CappedEntityDecl;
  sax.elementDecl = CappedElementDecl;
  sax.attributeDecl = CappedAttributeDecl;
  sax.notationDecl = CappedNotationDecl;
  sax.unparsedEntityDecl = CappedUnparsedEntityDecl;
  sax.externalSubset = SubsetEnd;
  sax.serror = KeepFirstError;
  std::memcpy(ctxt->sax, &sax, sizeof sax);
  ctxt->_private = &result;
  PieceReader pieces{data};
  xmlDocPtr doc = xmlCtxtReadIO(ctxt, ReadPiece, CloseNothing, &pieces, url, nullptr, kBaseOptions);
  result.well_formed = ctxt->wellFormed && ctxt->nsWellFormed && ctxt->errNo == 0;
  if (doc) xmlFreeDoc(doc);
  else result.well_formed = false;
  xmlFreeParserCtxt(ctxt);
  return result;
}

// Full pass with validation, for documents that declare a DTD: a streaming
// reader, which frees each element once it has been read past.
ScanResult CheckValid(const std::string& data, const char* url) {
  ScanResult result;
  PieceReader pieces{data};
  xmlTextReaderPtr reader =
      xmlReaderForIO(ReadPiece, CloseNothing, &pieces, url, nullptr, kBaseOptions | XML_PARSE_DTDVALID);
  if (!reader) throw std::bad_alloc();
  xmlTextReaderSetStructuredErrorHandler(reader, KeepFirstReaderError, &result);
  int status;
  while ((status = xmlTextReaderRead(reader)) == 1) {
  }
  result.well_formed = status == 0 && xmlTextReaderIsValid(reader) == 1 && result.first_error.empty();
  xmlFreeTextReader(reader);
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
  if (scan.has_doctype && !scan.subset_too_large) scan = CheckValid(data, path.c_str());
  if (scan.well_formed) return {true, {}};
  if (scan.first_error.empty()) scan.first_error = "o documento não carregou";
  return {false, std::move(scan.first_error)};
}

bool IsValidXML(const std::string& path) { return CheckXML(path).valid; }

}  // namespace sz
