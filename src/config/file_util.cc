/*
 * Turns the platform read's Status into false for a missing file and an exception for every other
 * failure.
 */
#include "config/file_util.h"

#include "config/errors.h"
#include "platform/files.h"

namespace sz {

bool ReadWholeFile(const std::string& path, std::string& out) {
  platform::Status s = platform::ReadRegularFile(path, out);
  if (s.not_found()) return false;
  if (!s.ok()) throw StatusError(s);
  return true;
}

}  // namespace sz
