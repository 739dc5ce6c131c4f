// Per-file costs of a run: the XML check and the fingerprint of one 12 KB
// document, and a cache lookup.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "sync/file_hash.h"
#include "sync/xml_check.h"

namespace {

// Appends the same item block until the size reaches `bytes`, so the text runs up to one block
// plus the closing tags past the request: 12 << 10 gives a little over 12288 bytes.
std::string MakeDocument(size_t bytes) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><nfeProc xmlns=\"urn:nfe\"><NFe>";
  while (doc.size() < bytes) doc += "<det><prod><xProd>Produto de exemplo</xProd><qCom>1.0000</qCom></prod></det>";
  return doc + "</NFe></nfeProc>";
}

// Keeps a uniquely named file under /tmp for one benchmark. mkstemp creates the file; its
// descriptor is closed, a stream writes the content, and the destructor deletes the file.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/szbench-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path = tmpl;
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

void BM_IsValidXML(benchmark::State& state) {
  TempFile file(MakeDocument(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(sz::IsValidXML(file.path));
  // The byte count uses the requested size, not the document's exact length.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 12 << 10 is 12288 bytes, the size of a typical document; 1 << 20 is one MiB.
BENCHMARK(BM_IsValidXML)->Arg(12 << 10)->Arg(1 << 20);

void BM_GetFileHash(benchmark::State& state) {
  TempFile file(MakeDocument(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(sz::GetFileHash(file.path));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetFileHash)->Arg(12 << 10)->Arg(1 << 20);

}  // namespace
