// What one program start remembers from one sync run to the next, so that a
// fault that lasts is reported once instead of every 30 seconds: the
// refusals and XML errors already written to the log, whether the folders
// left empty were mentioned, the notices given once per start (a link left
// aside, a document too large, a path too long, a folder or a document that
// cannot be read, a name ending in .XML, what the settings lack), and the
// documents whose own exchange failed, which wait longer after each failure.
//
// The starter (window, command-line mode) keeps one object for the life of
// the process and gives it to every run. Runs never overlap, and each one
// is started after the previous one ended, so the object is used by one
// thread at a time and needs no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/files.h"

namespace sz {

class SyncMemory {
 public:
  // A run begins / ends. At the end of a run that went through every folder,
  // what it did not meet again (a file removed, mended or moved) is
  // forgotten, so the memory holds no more than the folders do.
  void BeginRun();
  void EndRun(bool every_folder_completed);

  // True when this refusal is news: the document (route and path) was not
  // refused before in this program start, or its content or the portal's
  // answer changed since.
  bool NewRefusal(const std::string& route, const std::string& path, const std::string& what);
  // True when this XML error is news for the file.
  bool NewXmlError(const std::string& path, const std::string& error);
  // True when an XML error of the file was reported already (the file was
  // not changed since, so its error is the same); notes it as met.
  bool KnownXmlError(const std::string& path);
  // The file is fine again (accepted, or loadable): a later fault is news.
  void Accepted(const std::string& route, const std::string& path);
  void Loadable(const std::string& path);

  // True the first time only: the folders left empty are mentioned once.
  bool FirstUnconfiguredNotice();

  // What was said once (refusals, XML errors, notices, the folders left
  // empty) is said again from the next run on, as after a program start:
  // the user deleted the logs that said it. Documents waiting for another
  // try keep waiting. May be called from any thread, also during a run,
  // which is left as it is.
  void ForgetReported() { forget_reported_ = true; }

  // True when `notice` was not given yet in this program start (or was not
  // met in the last complete run): a state of the disk every run would meet
  // again is said once.
  bool FirstNotice(const std::string& notice);

  // Documents (route and path) whose own exchange with the portal failed
  // wait before they are tried again: the next run after the first failure,
  // then 2, 4, 8... runs after each further one, and never longer than
  // `cap`. A document whose file changed (another identity) is due at once.
  bool RetryDue(const std::string& route, const std::string& path, const platform::FileIdentity& identity,
                std::chrono::milliseconds cap);
  void RetryFailed(const std::string& route, const std::string& path, const platform::FileIdentity& identity);
  void RetrySucceeded(const std::string& route, const std::string& path);
  // The paths of the documents of `route` that a run looking only at what
  // changed must offer again: those waiting for another try (due or not),
  // and those the portal refused at this program start (each run offers a
  // refused document again, as a walk of its folder would).
  std::vector<std::string> PathsToOfferAgain(const std::string& route) const;

  // Uploads to `portal` (its base URL) paused until `until`: the portal
  // asked to slow down (see portal_pause.h). A later pause replaces it.
  void PauseUploads(const std::string& portal, std::chrono::system_clock::time_point until);
  // The pause kept for `portal`, over or not; nullopt when none.
  std::optional<std::chrono::system_clock::time_point> UploadsPausedUntil(const std::string& portal) const;

 private:
  struct Entry {
    std::string what;
    uint64_t last_run = 0;
  };
  using Table = std::unordered_map<std::string, Entry>;
  bool Note(Table& table, const std::string& key, const std::string& what);
  template <typename T>
  static void Sweep(T& table, uint64_t run);

  struct Retry {
    platform::FileIdentity identity;
    uint32_t failures = 0;
    uint64_t failed_run = 0;
    std::chrono::steady_clock::time_point failed_at;
    uint64_t last_run = 0;
  };

  Table refusals_;
  Table xml_errors_;
  Table notices_;
  std::unordered_map<std::string, Retry> retries_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point> pauses_;
  uint64_t run_ = 0;
  bool unconfigured_noticed_ = false;
  std::atomic<bool> forget_reported_ = false;
};

}  // namespace sz
