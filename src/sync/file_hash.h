// A document's fingerprint: SHA-1 of its bytes, from the system's
// cryptography.
#pragma once

#include <string>
#include <string_view>

#include "platform/digest.h"

namespace sz {

using Sha1Digest = platform::Sha1Digest;

// SHA-1 of bytes in memory. Throws Error (kOther) when the system's
// cryptography offers no SHA-1 or fails.
Sha1Digest DigestOf(std::string_view content);

// SHA-1 of the whole file. Throws Error (kNotFound or kIo) naming the file and
// the reason when it cannot be opened or read.
Sha1Digest GetFileDigest(const std::string& path);
// A digest as 40 upper-case hex digits.
std::string DigestHex(const Sha1Digest& digest);

// SHA-1 of the whole file as 40 upper-case hex digits. Throws Error (kNotFound
// or kIo) naming the file and the reason when it cannot be opened or read.
std::string GetFileHash(const std::string& path);

}  // namespace sz
