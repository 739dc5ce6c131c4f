// Content fingerprint: SHA-1 from the system's cryptography (sync/sha1.h).
#include <string>

#include "config/errors.h"
#include "platform/platform.h"
#include "sync/processa.h"
#include "sync/sha1.h"

namespace sz {

Sha1Digest DigestOf(std::string_view content) {
  Sha1 sha1;
  sha1.Update(content);
  return sha1.Final();
}

Sha1Digest GetFileDigest(const std::string& path) {
  // Regular files only, opened without waiting: a FIFO put in a file's place
  // must not block the run.
  std::string content;
  platform::Status s = platform::ReadRegularFile(path, content);
  if (!s.ok()) throw StatusError(s);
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
