#include "config/file_util.h"

#include "config/errors.h"
#include "platform/platform.h"

namespace sz {

bool ReadWholeFile(const std::string& path, std::string& out) {
  platform::Status s = platform::ReadRegularFile(path, out);
  if (s.not_found()) return false;
  if (!s.ok()) throw StatusError(s);
  return true;
}

void WriteFileAtomically(const std::string& path, std::string_view content, platform::NewFileAccess access) {
  platform::Status s = platform::WriteFileAtomically(path, content, access);
  if (!s.ok()) throw StatusError(s);
}

void CreateFolders(const std::string& path) {
  platform::Status s = platform::CreateFolders(path);
  if (!s.ok()) throw StatusError(s);
}

}  // namespace sz
