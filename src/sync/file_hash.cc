// Content fingerprint: SHA-1 through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "config/errors.h"
#include "platform/platform.h"
#include "sync/processa.h"

namespace sz {

Sha1Digest DigestOf(std::string_view content) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) throw Error("SHA-1 is not available");
  EVP_DigestUpdate(ctx.get(), content.data(), content.size());
  Sha1Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return digest;
}

Sha1Digest GetFileDigest(const std::string& path) {
  // Regular files only, opened without waiting: a FIFO put in a file's place
  // must not block the run.
  std::string content;
  platform::Status s = platform::ReadRegularFile(path, content);
  if (!s.ok()) throw IoError(s.message());
  return DigestOf(content);
}

std::string DigestHex(const Sha1Digest& digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(digest.size() * 2, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

std::string GetFileHash(const std::string& path) { return DigestHex(GetFileDigest(path)); }

}  // namespace sz
