// The one value that flows through a run: a document as the walk found it,
// filled in by the check (identity, content, fingerprint) and handed on to
// delivery. It goes one way and is owned by one room at a time.
#pragma once

#include <string>

#include "platform/files.h"
#include "sync/fingerprint_cache.h"
#include "sync/folders.h"

namespace sz {

struct Document {
  // Where it lies: the configured folder (`root`), the path as the user sees
  // it (the folder as configured, then the names below it), and the path
  // opened (the same, or the target of a link inside the folder).
  std::string root;
  std::string path;
  std::string open_path;
  DocumentCategory category = 0;
  // The entry's kind as the walk saw it (a link already resolved).
  platform::FileKind kind = platform::FileKind::kUnknown;

  // Filled in by the check: the identity of the file as found, its bytes
  // (read once; empty while it was only looked up in the cache), and its
  // fingerprint as 40 hex digits.
  platform::FileIdentity identity;
  std::string content;
  bool from_cache = false;  // fingerprint taken from the cache, not read yet
  Fingerprint fingerprint;
  std::string hash;

  // The portal's route for its category.
  std::string route() const { return std::string(UploadRoutes.at(static_cast<size_t>(category))); }
};

}  // namespace sz
