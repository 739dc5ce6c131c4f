// Faults tied to one document, and to the program's own files: a document
// whose own exchange fails never holds up the documents after it and waits
// longer after each failure; the bytes recorded are the bytes sent; and no
// file of the program's own blocks a run.
#include <sqlite3.h>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "config/log.h"
#include "config/settings_file.h"
#include "faults/fault_cases.h"

#ifdef _WIN32
#include <windows.h>  // after the portal's headers, which bring winsock2.h first

#include "platform/win32/win_util.h"
#endif

namespace sz::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

size_t UploadsNamed(const RunOutcome& run, const std::string& filename) {
  size_t n = 0;
  for (const auto& u : run.uploads) n += u.filename == filename;
  return n;
}

// One NF-e document ("bad.xml") meets a fault of its own; the documents after
// it in the same folder, and the other folder, are delivered in the same run.
TEST(DocumentFaults, OwnFailureDoesNotHoldUpTheFolder) {
  struct Case {
    const char* name;
    // Installs the fault for NFe/bad.xml.
    std::function<void(FaultHarness&, const std::string& bad_path)> inject;
    bool sent;             // bad.xml reached the portal
    size_t screen_errors;  // "Ocorreu um erro" lines of the faulty run
    std::string logged;    // logged once (after the file's path)
    size_t too_large;      // counted as larger than the limit
  };
  auto answer_for_bad = [](PortalReply reply) {
    return [reply](FaultHarness& h, const std::string&) {
      h.Script([reply](const ReceivedRequest& r) {
        if (r.body.find("filename=\"NFe/bad.xml\"") != std::string::npos) return reply;
        return PortalReply{};
      });
    };
  };
  PortalReply array;
  array.body = "[1,2]";
  PortalReply dropped;
  dropped.drop = true;
  const Case cases[] = {
      {"answer_not_an_object", answer_for_bad(array), true, 1, "ERRO: Invalid class typecast - ARQUIVO: ", 0},
      // On a fresh connection curl's "Server returned nothing", on a kept one
      // our own words: either way one ERRO line.
      {"connection_closed_without_answer", answer_for_bad(dropped), true, 1, "ERRO: Falha no envio para ", 0},
      {"larger_than_the_limit",
       [](FaultHarness& h, const std::string& bad_path) {
         SettingsFile(h.home().IniPath()).WriteString("config", "MaxDocumentMiB", "1");
         std::string big = SampleXml(7);
         big.insert(big.size() - 1, "<!--" + std::string((1 << 20) + 10, 'x') + "-->");
         WriteFile(bad_path, big);
       },
       false, 0, " bytes, MAIOR QUE O LIMITE DE 1 MiB; NÃO ENVIADO.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    TwoFolders f(h);
    ExpectCleanRun(h.Step(), {f.sent_a, f.sent_b});

    const std::string bad = f.nfe + "/bad.xml";
    WriteFile(bad, SampleXml(7));
    // Names after "bad" in any listing order: c.xml, d.xml, and the CT-e folder.
    WriteFile(f.nfe + "/c.xml", SampleXml(3));
    WriteFile(f.nfe + "/d.xml", SampleXml(4));
    WriteFile(f.cte + "/e.xml", SampleXml(5));
    c.inject(h, bad);
    const std::set<RouteHash> expected = {f.sent_a,
                                          f.sent_b,
                                          {kNfeRoute, Sha1Hex(SampleXml(3))},
                                          {kNfeRoute, Sha1Hex(SampleXml(4))},
                                          {kCteRoute, Sha1Hex(SampleXml(5))}};

    RunOutcome faulty = h.Step();
    EXPECT_EQ(faulty.Recorded(), expected);
    // Once: never again by itself when a kept connection closes without an
    // answer.
    EXPECT_EQ(UploadsNamed(faulty, "NFe/bad.xml"), c.sent ? 1u : 0u);
    EXPECT_EQ(faulty.ErrorLines(), c.screen_errors) << Join(faulty.screen);
    EXPECT_EQ(faulty.had_errors, c.screen_errors > 0);
    if (c.screen_errors) {
      EXPECT_TRUE(faulty.ScreenHas(" - ARQUIVO: " + bad)) << Join(faulty.screen);
    }
    EXPECT_EQ(faulty.LogCount(c.logged), 1u) << Join(faulty.log);
    size_t naming_bad = 0;
    for (const auto& line : faulty.log) naming_bad += LogMessage(line).find(bad) != std::string::npos;
    EXPECT_EQ(naming_bad, 1u) << Join(faulty.log);
    EXPECT_TRUE(faulty.ScreenHas("Processando Pasta: " + f.nfe));
    // Not delivered, so the run is not clean (--once ends with 1).
    EXPECT_EQ(faulty.summary.too_large, c.too_large);
    EXPECT_EQ(faulty.ScreenHas(" · Maiores que o limite: 1"), c.too_large == 1) << Join(faulty.screen);
    EXPECT_FALSE(faulty.summary.Clean()) << Join(faulty.screen);

    // Taken away: delivered at the next run.
    h.Script(nullptr);
    SettingsFile(h.home().IniPath()).WriteString("config", "MaxDocumentMiB", "");
    RunOutcome clean = h.Step();
    std::set<RouteHash> all = expected;
    all.emplace(kNfeRoute, Sha1Hex(ReadFile(bad)));
    ExpectCleanRun(clean, all);
    EXPECT_EQ(clean.uploads.size(), 1u);
    EXPECT_TRUE(clean.summary.Clean()) << Join(clean.screen);
  }
}

// A document whose exchange keeps failing is tried at runs 1, 2, 4, 8...
// (waits of 1, 2, 4 runs), or at every run when the cap on the wait is
// shorter than a run; a document whose file changed is tried at once. A
// connection closed on that one document alone, while the others are
// answered, is its own failure too. Each run that leaves it waiting says so
// in its summary, which is then not a clean one.
TEST(DocumentFaults, FailingDocumentWaitsLongerEachTime) {
  struct Case {
    const char* name;
    int64_t cap_ms;
    int rewrite_before_run;  // 0-based; -1: never
    std::vector<int> tried;  // per run: 1 when bad.xml reached the portal
    bool drop = false;       // its connection closed without an answer, else answered "[]"
  };
  const Case cases[] = {
      {"doubling", 3'600'000, -1, {1, 1, 0, 1, 0, 0, 0, 1, 0}},
      {"cap_shorter_than_a_run", 0, -1, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"changed_file_tried_at_once", 3'600'000, 2, {1, 1, 1, 1, 0, 1, 0, 0, 0}},
      {"connection_closed_on_it_alone", 3'600'000, -1, {1, 1, 0, 1, 0, 0, 0, 1, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    h.tuning().retry_cap_ms = c.cap_ms;
    TwoFolders f(h);
    const std::string bad = f.nfe + "/bad.xml";
    WriteFile(bad, SampleXml(7));
    h.Script([&c](const ReceivedRequest& r) {
      PortalReply reply;
      if (r.body.find("filename=\"NFe/bad.xml\"") != std::string::npos) {
        reply.body = "[]";
        reply.drop = c.drop;
      }
      return reply;
    });
    std::vector<int> tried;
    for (size_t run = 0; run < c.tried.size(); ++run) {
      if (static_cast<int>(run) == c.rewrite_before_run) WriteFile(bad, SampleXml(8));
      // A new document at every run: the folder is never held up.
      const std::string fresh = SampleXml(100 + static_cast<int>(run));
      WriteFile(f.nfe + "/new" + std::to_string(run) + ".xml", fresh);
      RunOutcome out = h.Step();
      tried.push_back(static_cast<int>(UploadsNamed(out, "NFe/bad.xml")));
      EXPECT_TRUE(out.Recorded().count({kNfeRoute, Sha1Hex(fresh)})) << "run " << run;
      EXPECT_EQ(out.ErrorLines(), static_cast<size_t>(tried.back())) << "run " << run << "\n" << Join(out.screen);
      const RunSummary& summary = h.LastSummary();
      EXPECT_EQ(summary.waiting_retry, tried.back() ? 0u : 1u) << "run " << run;
      EXPECT_EQ(summary.Text().find(" · Aguardando nova tentativa: 1") != std::string::npos, tried.back() == 0)
          << summary.Text();
      EXPECT_FALSE(summary.Clean()) << "run " << run;
    }
    EXPECT_EQ(tried, c.tried);
  }
}

// The portal itself unreachable still ends each folder at once: one error
// per folder, not one per document, and no document waits for it afterwards.
TEST(DocumentFaults, UnreachablePortalEndsTheFolder) {
  FaultHarness h;
  TwoFolders f(h);
  WriteFile(f.nfe + "/c.xml", SampleXml(3));
  WriteFile(f.nfe + "/d.xml", SampleXml(4));
  const std::string good = BaseUrl;
  {
    TestPortal gone;
    BaseUrl = gone.BaseUrl();
  }
  RunOutcome faulty = h.Step();
  EXPECT_TRUE(faulty.had_errors);
  EXPECT_TRUE(faulty.Recorded().empty());
  EXPECT_EQ(faulty.ErrorLines(), 2u) << Join(faulty.screen);
  EXPECT_FALSE(faulty.ScreenHas("ARQUIVO:")) << Join(faulty.screen);

  BaseUrl = good;
  RunOutcome clean = h.Step();
  ExpectCleanRun(clean, {f.sent_a, f.sent_b, {kNfeRoute, Sha1Hex(SampleXml(3))}, {kNfeRoute, Sha1Hex(SampleXml(4))}});
  EXPECT_EQ(clean.uploads.size(), 4u);
}

// Rewrites a document in place once a run has read it and let go of it,
// before the register (held by another program) lets the run go on.
// Linux: the close of a handle that did not write (inotify). Windows, which
// has no such event: the run waiting on the register, seen as SQLite's busy
// wait sleeping through the default VFS (a copy of it whose sleep says so
// first), then the first moment a writer of the document is no longer
// refused (the run reads with other writers refused).
class RewriteAfterRead {
 public:
  explicit RewriteAfterRead(const std::string& doc) : doc_(doc) {
#ifdef _WIN32
    base_ = sqlite3_vfs_find(nullptr);
    watching_ = base_ != nullptr;
    if (watching_) {
      vfs_ = *base_;
      vfs_.pNext = nullptr;
      vfs_.zName = "sztest-register-wait";
      vfs_.xSleep = &SleepAndSay;
      instance_ = this;
      watching_ = sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
    }
#else
    watch_ = ::inotify_init1(IN_CLOEXEC);
    watching_ = watch_ >= 0 && ::inotify_add_watch(watch_, doc.c_str(), IN_CLOSE_NOWRITE) >= 0;
#endif
  }
  ~RewriteAfterRead() {
#ifdef _WIN32
    if (watching_) {
      sqlite3_vfs_unregister(&vfs_);
      sqlite3_vfs_register(base_, 1);
    }
    instance_ = nullptr;
#else
    if (watch_ >= 0) ::close(watch_);
#endif
  }
  RewriteAfterRead(const RewriteAfterRead&) = delete;
  RewriteAfterRead& operator=(const RewriteAfterRead&) = delete;
  bool watching() const { return watching_; }

  // Waits up to 20 s for the run to read the document and let go of it;
  // then writes `content` over it. False when that did not happen.
  bool Await(const std::string& content) {
#ifdef _WIN32
    {
      std::unique_lock lock(mutex_);
      if (!waited_on_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_; })) return false;
    }
    std::wstring path;
    if (!platform::win32::SystemPath(doc_, path)) return false;
    for (int tries = 0;; ++tries) {
      HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        const bool ok = ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                        written == content.size();
        CloseHandle(h);
        return ok;
      }
      if (GetLastError() != ERROR_SHARING_VIOLATION || tries == 20000) return false;
      Sleep(1);
    }
#else
    pollfd p{watch_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    int fd = ::open(doc_.c_str(), O_WRONLY | O_TRUNC);
    const bool ok = fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    if (fd >= 0) ::close(fd);
    return ok;
#endif
  }

 private:
  std::string doc_;
  bool watching_ = false;
#ifdef _WIN32
  static int SleepAndSay(sqlite3_vfs*, int microseconds) {
    if (RewriteAfterRead* self = instance_) {
      std::lock_guard lock(self->mutex_);
      self->waiting_ = true;
      self->waited_on_.notify_all();
    }
    return base_.load()->xSleep(base_, microseconds);
  }
  static inline std::atomic<RewriteAfterRead*> instance_{nullptr};
  static inline std::atomic<sqlite3_vfs*> base_{nullptr};
  sqlite3_vfs vfs_{};
  std::mutex mutex_;
  std::condition_variable waited_on_;
  bool waiting_ = false;
#else
  int watch_ = -1;
#endif
};

// Another program holds the register while the document is rewritten in
// place, after the run read it and before the run could ask the register:
// what is sent and what is recorded are the same bytes (the ledger check in
// Step), and the new content goes at the next run.
TEST(DocumentFaults, DocumentRewrittenBetweenCheckAndUpload) {
  FaultHarness h;
  h.tuning().register_busy_timeout_ms = 30000;  // waits for the other program
  const std::string nfe = h.NewFolder("XML/NFe");
  h.SetFolder("nfenfce_upload_xml_1", nfe);
  const std::string doc = nfe + "/doc.xml";
  const std::string c1 = SampleXml(1), c2 = SampleXml(2);
  WriteFile(doc, c1);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(h.RegisterPath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
  RewriteAfterRead rewrite(doc);
  ASSERT_TRUE(rewrite.watching());
  bool rewrote = false;
  std::thread neighbour([&] {
    // Once the run has read the document and closed it: rewrite it in
    // place, then let the register go.
    rewrote = rewrite.Await(c2);
    sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
  });
  RunOutcome first = h.Step();
  neighbour.join();
  sqlite3_close(other);
  ASSERT_TRUE(rewrote);
  ASSERT_EQ(ReadFile(doc), c2);
  ExpectCleanRun(first, {{kNfeRoute, Sha1Hex(c1)}});
  ASSERT_EQ(first.uploads.size(), 1u);
  EXPECT_TRUE(first.uploads[0].content == c1);

  RunOutcome second = h.Step();
  ExpectCleanRun(second, {{kNfeRoute, Sha1Hex(c1)}, {kNfeRoute, Sha1Hex(c2)}});
  ASSERT_EQ(second.uploads.size(), 1u);
  EXPECT_TRUE(second.uploads[0].content == c2);
}

// A FIFO where one of the program's own files belongs (the fingerprint
// cache, this start's log file, the settings file): the run never waits on
// it, never writes into it, and the next run after it is gone is clean.
TEST(DocumentFaults, FifoInPlaceOfTheProgramsOwnFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "not run, Windows has no FIFOs in its file system";
#else
  struct Case {
    const char* name;
    std::function<std::string(FaultHarness&)> path;
    bool delivers;            // the faulty run still delivers the new documents
    const char* screen_error; // or ""
    const char* logged;       // or ""
  };
  const Case cases[] = {
      {"cache", [](FaultHarness& h) { return h.home().dir() + "/synczelcora.cache"; }, true, "",
       "não é um arquivo comum"},
      {"log_file", [](FaultHarness& h) { return h.home().LogDir() + "/" + TLog::GetInstance().Filename(); }, true,
       "", ""},
      {"settings_file", [](FaultHarness& h) { return h.home().IniPath(); }, false,
       "Ocorreu um erro: Unable to read ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    TwoFolders f(h);
    ExpectCleanRun(h.Step(), {f.sent_a, f.sent_b});
    const std::string path = c.path(h);
    const std::string saved = Exists(path) ? ReadFile(path) : "";
    ASSERT_EQ(::unlink(path.c_str()) == 0 || errno == ENOENT, true);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    // A reader holds the FIFO open: a writer would not be refused by the
    // system, and anything written would show up here.
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    WriteFile(f.nfe + "/c.xml", SampleXml(3));
    const RouteHash sent_c{kNfeRoute, Sha1Hex(SampleXml(3))};

    RunOutcome faulty = h.Step();
    char byte;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "something was written into the FIFO";
    ::close(reader);
    if (c.delivers) {
      EXPECT_EQ(faulty.Recorded(), (std::set<RouteHash>{f.sent_a, f.sent_b, sent_c}));
    } else {
      EXPECT_THAT(faulty.uploads, IsEmpty());
    }
    if (*c.screen_error) {
      EXPECT_TRUE(faulty.ScreenHas(std::string(c.screen_error) + path)) << Join(faulty.screen);
    } else {
      EXPECT_EQ(faulty.ErrorLines(), 0u) << Join(faulty.screen);
    }
    if (*c.logged) {
      EXPECT_GE(faulty.LogCount(c.logged), 1u) << Join(faulty.log);
    }

    ASSERT_EQ(::unlink(path.c_str()), 0);
    if (!saved.empty()) WriteFile(path, saved);
    RunOutcome clean = h.Step();
    ExpectCleanRun(clean, {f.sent_a, f.sent_b, sent_c});
  }
#endif
}

}  // namespace
}  // namespace sz::test
