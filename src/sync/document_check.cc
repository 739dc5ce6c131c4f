#include "sync/document_check.h"

#include <utility>

#include "sync/file_hash.h"
#include "sync/xml_check.h"

namespace sz {

DocumentCheck::DocumentCheck(const FileSystem& files, FingerprintCache& cache, RunReport& report, RunStats& stats,
                             uint64_t max_bytes, std::function<int64_t()> clock)
    : files_(files), cache_(cache), report_(report), stats_(stats), max_bytes_(max_bytes), clock_(std::move(clock)) {}

CheckOutcome DocumentCheck::Check(Document& doc) {
  if (CheckOutcome found = Identify(doc); found != CheckOutcome::kChecked) return found;
  if (doc.identity.size > max_bytes_) {
    report_.TooLarge(doc.path, doc.identity.size, max_bytes_);
    return CheckOutcome::kTooLarge;
  }
  if (gate_ && !gate_->Due(doc)) return CheckOutcome::kWaiting;

  // A file seen before with the same identity is neither read, parsed nor
  // hashed again, unless it must be sent.
  std::string error;
  if (std::optional<sz::Fingerprint> known = cache_.Lookup(doc.path, doc.identity)) {
    ++stats_.cache_hits;
    doc.from_cache = true;
    doc.fingerprint = *known;
  } else if (CheckOutcome read = ReadAndFingerprint(doc, error); read != CheckOutcome::kChecked) {
    return read;
  }
  if (!doc.fingerprint.valid_xml) {
    // A file the cache already knows as invalid is parsed again only when
    // its error has yet to be said.
    if (doc.from_cache) report_.KnownInvalid(doc.path, [&] { return InvalidReason(doc.path); });
    else report_.Invalid(doc.path, error);
    return CheckOutcome::kInvalid;
  }
  report_.Loadable(doc.path);
  doc.hash = DigestHex(doc.fingerprint.sha1);
  return CheckOutcome::kChecked;
}

// Only regular files are ever opened: a FIFO or a device named ".xml" is not
// a document.
CheckOutcome DocumentCheck::Identify(Document& doc) {
  platform::FileInfo info;
  if (doc.kind == platform::FileKind::kRegular) {
    platform::Status s = files_.Info(doc.open_path, info);
    if (!s.ok()) {
      // Still listed by its folder but not reachable by its name (a name
      // the system will not take): no document was read, so it is no
      // invalid XML.
      if (s.not_found() && StillListed(files_, doc.path)) {
        report_.ListedButUnopenable(doc.path, s.message());
        return CheckOutcome::kUnreadable;
      }
      if (Gone(s)) return CheckOutcome::kGone;
      report_.Unreadable(doc.path, s);
      return CheckOutcome::kUnreadable;
    }
  }
  if (info.kind != platform::FileKind::kRegular) {
    report_.Invalid(doc.path, "não é um arquivo comum");
    return CheckOutcome::kInvalid;
  }
  doc.identity = info.identity;
  return CheckOutcome::kChecked;
}

// The document's bytes, read once: what is checked and hashed is what is
// sent. The identity kept in the cache is the one of the very file read.
platform::Status DocumentCheck::Read(Document& doc, platform::FileIdentity& read_identity) {
  if (gate_) gate_->BeforeRead(doc.identity.size);
  platform::ReadOptions options;
  options.max_bytes = max_bytes_;
  options.follow_links = false;  // a link swapped in since the listing is not followed
  options.identity = &read_identity;
  return files_.ReadRegular(doc.open_path, doc.content, options);
}

CheckOutcome DocumentCheck::ReadAndFingerprint(Document& doc, std::string& error) {
  const int64_t checked_at = clock_();
  platform::FileIdentity read_identity;
  const platform::Status s = Read(doc, read_identity);
  if (s.code == platform::Errc::kTooLarge) {
    report_.TooLarge(doc.path, read_identity.size, max_bytes_);
    return CheckOutcome::kTooLarge;
  }
  if (s.in_use()) {
    // Still being written by the program that makes it (Windows refuses a
    // reader that allows no writers): not judged, not cached, read again at
    // the next run.
    report_.InUse(doc.path);
    return CheckOutcome::kInUse;
  }
  if (Gone(s)) return CheckOutcome::kGone;
  if (s.code == platform::Errc::kNotRegularFile || s.code == std::errc::is_a_directory ||
      s.code == std::errc::too_many_symbolic_link_levels) {
    report_.Invalid(doc.path, s.message());  // something else put in its place: not a document
    return CheckOutcome::kInvalid;
  }
  if (!s.ok()) {
    report_.Unreadable(doc.path, s);
    return CheckOutcome::kUnreadable;
  }
  error = Fingerprint(doc, read_identity, checked_at);
  return CheckOutcome::kChecked;
}

// Checks and hashes the bytes read, and keeps what was learnt; returns the
// XML error, if any.
std::string DocumentCheck::Fingerprint(Document& doc, const platform::FileIdentity& read_identity,
                                       int64_t checked_at) {
  ++stats_.files_checked;
  XmlCheck check = CheckXMLContent(doc.content, doc.path);
  sz::Fingerprint fp;
  fp.valid_xml = check.valid;
  if (fp.valid_xml) fp.sha1 = DigestOf(doc.content);
  cache_.Record(doc.path, read_identity, fp, checked_at);
  doc.fingerprint = fp;
  doc.from_cache = false;
  return std::move(check.error);
}

LoadOutcome DocumentCheck::Load(Document& doc, std::string& failure) {
  const int64_t checked_at = clock_();
  platform::FileIdentity read_identity;
  const platform::Status s = Read(doc, read_identity);
  if (s.code == platform::Errc::kTooLarge) {
    report_.TooLarge(doc.path, read_identity.size, max_bytes_);
    return LoadOutcome::kTooLarge;
  }
  if (!s.ok()) {
    failure = s.message();
    return LoadOutcome::kFailed;
  }
  doc.from_cache = false;
  if (DigestOf(doc.content) == doc.fingerprint.sha1) return LoadOutcome::kSame;
  // Changed since it was fingerprinted: what is sent is checked anew.
  const std::string error = Fingerprint(doc, read_identity, checked_at);
  if (!doc.fingerprint.valid_xml) {
    report_.Invalid(doc.path, error);
    return LoadOutcome::kInvalid;
  }
  doc.hash = DigestHex(doc.fingerprint.sha1);
  return LoadOutcome::kChanged;
}

// Why a file the cache knows as invalid does not load, read again to say so.
std::string DocumentCheck::InvalidReason(const std::string& path) const {
  std::string content;
  const platform::Status s = files_.ReadRegular(path, content);
  if (s.not_found()) return "o arquivo não existe mais";
  if (!s.ok()) return s.message();
  return CheckXMLContent(content, path).error;
}

}  // namespace sz
