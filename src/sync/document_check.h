// The document check: the room between the walk and delivery. It finds out
// what a candidate the walk found is (a regular file, within the size
// limit), reads it once, takes its fingerprint from the cache when the file
// is unchanged since an earlier run, else checks that it loads as XML and
// hashes it, and returns a checked document or the outcome that ends its way
// (said through the run report).
//
// It may use: the file system it is handed, the fingerprint cache, the XML
// check, the hash, the run report, and the gate delivery gives it. It knows
// nothing of the register or the portal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "sync/document.h"
#include "sync/file_system.h"
#include "sync/fingerprint_cache.h"
#include "sync/run_report.h"

namespace sz {

enum class CheckOutcome {
  kChecked,     // valid XML, fingerprinted: on to delivery
  kWaiting,     // the gate held it back (not due yet)
  kGone,        // removed or moved since the listing: nothing to deliver
  kInvalid,     // not loadable as XML, or not a regular file
  kTooLarge,    // over the size limit: neither read nor sent
  kUnreadable,  // there, but cannot be read (permission, a path too long)
  kInUse,       // held open for writing by another program: read next run
};

// What a document's bytes were found to be when read after the cache vouched
// for them (right before sending).
enum class LoadOutcome {
  kSame,      // what was fingerprinted: the hash stands
  kChanged,   // changed since, still valid XML: a new hash
  kInvalid,   // changed since, no longer valid XML (said)
  kTooLarge,  // grew over the limit (said)
  kFailed,    // could not be read: the caller decides what that is
};

// Asked by the check once a document's identity is known, before a byte of
// it is read.
class CheckGate {
 public:
  virtual ~CheckGate() = default;
  // Whether the document goes on now (its identity known, nothing read). A
  // document held back is the gate's to count.
  virtual bool Due(const Document& doc) = 0;
  // Right before `size` bytes of a document are read into memory.
  virtual void BeforeRead(uint64_t size) = 0;
};

class DocumentCheck {
 public:
  // Documents over `max_bytes` are neither read nor sent. `clock` gives
  // nanoseconds since the epoch, comparable with file times.
  DocumentCheck(const FileSystem& files, FingerprintCache& cache, RunReport& report, RunStats& stats,
                uint64_t max_bytes, std::function<int64_t()> clock);

  // The gate consulted before a document is read (none: every document is
  // due). Not owned.
  void SetGate(CheckGate* gate) { gate_ = gate; }

  // Fills in the document's identity and fingerprint (and its content when
  // it had to be read). A document the cache knows is not read: its content
  // stays empty and from_cache is set.
  CheckOutcome Check(Document& doc);
  // Reads a document checked from the cache; its bytes are fingerprinted
  // again only when they are not what the cache said. On kFailed, `failure`
  // says why.
  LoadOutcome Load(Document& doc, std::string& failure);

 private:
  CheckOutcome Identify(Document& doc);
  CheckOutcome ReadAndFingerprint(Document& doc, std::string& error);
  platform::Status Read(Document& doc, platform::FileIdentity& read_identity);
  std::string Fingerprint(Document& doc, const platform::FileIdentity& read_identity, int64_t checked_at);
  std::string InvalidReason(const std::string& path) const;

  const FileSystem& files_;
  FingerprintCache& cache_;
  RunReport& report_;
  RunStats& stats_;
  const uint64_t max_bytes_;
  std::function<int64_t()> clock_;
  CheckGate* gate_ = nullptr;
};

}  // namespace sz
