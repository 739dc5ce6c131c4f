// Content fingerprint: SHA-1 from the system's cryptography (platform::Sha1).
#include <string>

#include "config/errors.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "sync/file_hash.h"

namespace sz {

Sha1Digest DigestOf(std::string_view content) {
  platform::Sha1 sha1;
  sha1.Update(content);
  Sha1Digest digest;
  // Not a file's fault: no document could be fingerprinted.
  if (platform::Status s = sha1.Finish(digest); !s.ok()) throw Error(s.message());
  return digest;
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
