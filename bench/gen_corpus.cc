// Writes an NF-e-like corpus for the benchmarks: N documents of 5-20 KB spread
// over the thirteen watched folder trees, in subfolders of at most 1000 files
// (as invoicing software files them by month), each document unique.
//
//   gen_corpus OUT_DIR N [SEED [REGISTER_SQL]]
//
// Creates OUT_DIR/<key>/<yyyymm>/<n>.xml for each key of the DATA section and
// prints "key=folder" lines, ready to paste under [DATA]. With REGISTER_SQL,
// also writes the SQL that records every document as already delivered
// (for steady-state runs without uploading the corpus first).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "sync/folders.h"
#include "sync/file_hash.h"
#include "sync/xml_check.h"

namespace {

std::string Document(long n, std::mt19937& rng) {
  std::uniform_int_distribution<int> size_kb(5, 20);
  const size_t target = static_cast<size_t>(size_kb(rng)) * 1024;
  char key[64];
  std::snprintf(key, sizeof key, "3524%010ld55001%09ld1%08ld", n % 10000000000L, n, n);
  std::string doc;
  doc.reserve(target + 512);
  doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  doc += "<nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><NFe><infNFe Id=\"NFe";
  doc += key;
  doc += "\" versao=\"4.00\"><ide><cUF>35</cUF><natOp>VENDA</natOp><mod>55</mod><nNF>";
  doc += std::to_string(n);
  doc += "</nNF></ide><emit><CNPJ>00000000000191</CNPJ><xNome>Comércio Exemplo Ltda</xNome></emit>";
  for (int item = 1; doc.size() < target; ++item) {
    doc += "<det nItem=\"" + std::to_string(item) + "\"><prod><cProd>" + std::to_string(rng() % 100000) +
           "</cProd><xProd>Produto de exemplo número " + std::to_string(item) +
           "</xProd><NCM>22021000</NCM><CFOP>5102</CFOP><uCom>UN</uCom><qCom>1.0000</qCom><vUnCom>" +
           std::to_string(rng() % 1000) + ".00</vUnCom></prod><imposto><ICMS><ICMS00><orig>0</orig>"
           "<CST>00</CST><vBC>10.00</vBC><pICMS>18.00</pICMS><vICMS>1.80</vICMS></ICMS00></ICMS>"
           "</imposto></det>";
  }
  doc += "</infNFe></NFe><protNFe versao=\"4.00\"><infProt><chNFe>";
  doc += key;
  doc += "</chNFe><cStat>100</cStat></infProt></protNFe></nfeProc>\n";
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gen_corpus OUT_DIR N [SEED]\n");
    return 2;
  }
  const std::string out = argv[1];
  const long total = std::atol(argv[2]);
  std::mt19937 rng(argc > 3 ? static_cast<unsigned>(std::atol(argv[3])) : 42u);
  std::ofstream sql;
  if (argc > 4) {
    sql.open(argv[4]);
    sql << "begin;\n";
  }
  const auto& folders = sz::kWatchedFolders;
  for (const auto& f : folders) {
    std::printf("%.*s=%s/%.*s\n", static_cast<int>(f.key.size()), f.key.data(), out.c_str(),
                static_cast<int>(f.key.size()), f.key.data());
  }
  for (long n = 0; n < total; ++n) {
    const auto& f = folders[static_cast<size_t>(n) % folders.size()];
    long in_tree = n / static_cast<long>(folders.size());
    std::string dir = out + "/" + std::string(f.key) + "/" + std::to_string(202001 + in_tree / 1000);
    if (in_tree % 1000 == 0) std::filesystem::create_directories(dir);
    std::string doc = Document(n, rng);
    const std::string path = dir + "/" + std::to_string(n) + ".xml";
    std::ofstream(path, std::ios::binary) << doc;
    if (sql.is_open()) {
      sql << "insert into arquivos (path, hash) values ('" << sz::UploadRoutes[static_cast<size_t>(f.category)]
          << "', '" << sz::GetFileHash(path) << "');\n";
    }
  }
  if (sql.is_open()) sql << "commit;\n";
  return 0;
}
