// Whole runs with a fault injected: the sync harness plus a ledger of what the
// portal accepted, a run that can be made as an unprivileged user, servers
// that misbehave below HTTP, and an HTTPS portal with a certificate made on
// the spot.
//
// The harness and the raw servers run on Windows too; the run as another
// user and the HTTPS portal are Linux's (see UnprivilegedRunUnavailable and
// kTlsPortalUnavailable).
//
// Every Step() checks the promise that holds whatever the fault:
//   - no register row without an acceptance the portal answered;
//   - no upload of a document whose row was already in the register;
//   - no row twice.
#pragma once

#include <httplib.h>  // first: on Windows it brings winsock2.h before windows.h

#ifndef _WIN32
#include <grp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "support/sync_harness.h"
#include "sync/folders.h"
#include "support/raw_socket.h"
#include "sync/processa.h"

namespace sz::test {

using RouteHash = std::pair<std::string, std::string>;

inline constexpr char kNfeRoute[] = "api/docs/nfenfce/upload";
inline constexpr char kCteRoute[] = "api/docs/cte/upload";
inline constexpr char kAccepted[] = R"({"msg":"100"})";

struct RunOutcome {
  std::vector<std::string> screen;
  std::vector<std::string> log;  // lines this run added
  std::vector<Upload> uploads;   // uploads the test portal received in this run
  std::vector<RegisterRow> rows; // the register afterwards
  bool had_errors = false;
  RunSummary summary;            // what the run counted (its --once status: summary.Clean())

  bool ScreenHas(const std::string& text) const {
    for (const auto& l : screen) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t LogCount(const std::string& text) const {
    size_t n = 0;
    for (const auto& l : log) n += LogMessage(l).find(text) != std::string::npos;
    return n;
  }
  size_t ErrorLines() const {
    size_t n = 0;
    for (const auto& l : screen) n += l.rfind("Ocorreu um erro: ", 0) == 0;
    return n;
  }
  std::set<RouteHash> Recorded() const {
    std::set<RouteHash> out;
    for (const auto& r : rows) out.emplace(r.path, r.hash);
    return out;
  }
  std::vector<RouteHash> Sent() const {
    std::vector<RouteHash> out;
    for (const auto& u : uploads) out.emplace_back(u.route, Sha1Hex(u.content));
    return out;
  }
};

inline std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The limits every fault case runs with: short, so that a fault ends quickly.
inline RunTuning FaultTuning() {
  RunTuning tuning;
  tuning.upload.connect_timeout_s = 2;
  tuning.upload.stall_timeout_s = 1;
  tuning.register_busy_timeout_ms = 300;
  return tuning;
}

class FaultHarness : public SyncHarness {
 public:
  FaultHarness() {
    tuning() = FaultTuning();
    Script(nullptr);
  }

  // The portal's answers; nullptr accepts everything. Every answer that
  // carries the accepting JSON without being dropped or delayed is noted in
  // the ledger.
  void Script(std::function<PortalReply(const ReceivedRequest&)> script) {
    portal().SetHandler([this, script](const ReceivedRequest& r) {
      PortalReply reply = script ? script(r) : PortalReply{};
      if (!reply.drop && reply.delay_ms == 0 && reply.status == 200 && reply.body == kAccepted) {
        NoteAccepted(r);
      }
      return reply;
    });
  }

  // For portals other than the test portal (HTTPS).
  void NoteAccepted(const ReceivedRequest& r) {
    try {
      for (const FormPart& part : ParseMultipart(r.body, r.Header("Content-Type"))) {
        if (part.name != "file") continue;
        std::lock_guard lock(mutex_);
        accepted_.emplace(r.path.substr(1), Sha1Hex(part.content));
      }
    } catch (const std::exception&) {
    }
  }

  std::set<RouteHash> Accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

  // One run; with `unprivileged` as the user nobody (see RunUnprivileged).
  RunOutcome Step(bool unprivileged = false) {
    const auto rows_before = Rows();
    const size_t uploads_before = portal().Uploads().size();
    const size_t log_before = home().LogLines().size();

    RunOutcome out;
    out.screen = unprivileged ? RunUnprivileged(&out.had_errors) : Run(&out.had_errors);
    out.summary = LastSummary();
    auto uploads = portal().Uploads();
    out.uploads.assign(uploads.begin() + static_cast<long>(std::min(uploads_before, uploads.size())), uploads.end());
    auto log = home().LogLines();
    out.log.assign(log.begin() + static_cast<long>(std::min(log_before, log.size())), log.end());
    out.rows = Rows();

    const auto accepted = Accepted();
    std::set<RouteHash> seen;
    for (const auto& row : out.rows) {
      EXPECT_TRUE(accepted.count({row.path, row.hash})) << "recorded without acceptance: " << row.path << " " << row.hash;
      EXPECT_TRUE(seen.emplace(row.path, row.hash).second) << "recorded twice: " << row.path << " " << row.hash;
    }
    std::set<RouteHash> before;
    for (const auto& row : rows_before) before.emplace(row.path, row.hash);
    for (const auto& sent : out.Sent()) {
      EXPECT_FALSE(before.count(sent)) << "uploaded again after it was recorded: " << sent.first << " " << sent.second;
    }
    // One event, one line: every log line has its message part.
    for (const auto& line : out.log) EXPECT_NE(line.find("-mensagem: "), std::string::npos) << line;
    return out;
  }

  // Runs as the user nobody, so that permissions bind (they do not bind
  // root): on a thread of its own whose credentials alone are dropped, with
  // the system calls themselves (the C library's wrappers would change every
  // thread of the process). The run belongs to this program start like any
  // other: what it remembers, its stats and its summary are the harness's.
  // Call OpenUpForNobody first, then take away what the case needs. Without
  // root the run is made here.
  std::vector<std::string> RunUnprivileged(bool* had_errors) {
#ifdef _WIN32
    ADD_FAILURE() << "no run as another user here; the case should have been skipped";
    return Run(had_errors);
#else
    if (::geteuid() != 0) return Run(had_errors);
    std::vector<std::string> lines;
    bool dropped = false;
    std::thread as_nobody([&] {
      if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
          ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
        return;
      }
      dropped = true;
      lines = Run(had_errors);
    });
    as_nobody.join();
    // A change of user makes the process undumpable; the rest of it is still
    // root's.
    ::prctl(PR_SET_DUMPABLE, 1);
    EXPECT_TRUE(dropped) << "the run's thread could not become the user nobody";
    return lines;
#endif
  }
#ifndef _WIN32
  // One run in a child process (another copy of the program), as the user
  // nobody when `unprivileged`; `adjust` changes its configuration (another
  // installation's register name, say). `clean` gets its summary's verdict.
  std::vector<std::string> RunInChild(bool* had_errors, bool unprivileged,
                                      const std::function<void(RunConfig&)>& adjust = {}, bool* clean = nullptr) {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return {};
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (unprivileged && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                           ::setresuid(65534, 65534, 65534) != 0)) {
        ::_exit(3);
      }
      RecordingObserver observer;
      RunConfig config = NextRunConfig();
      if (adjust) adjust(config);
      TProcessa worker(observer, std::move(config));
      worker.Execute();
      std::string out(1, worker.HadErrors() ? '1' : '0');
      out += worker.Summary().Clean() ? '1' : '0';
      for (const auto& l : observer.Lines()) out += l + '\0';
      for (size_t done = 0; done < out.size();) {
        ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
        if (n <= 0) ::_exit(4);
        done += static_cast<size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string data;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "unprivileged run ended with status " << status;
    std::vector<std::string> lines;
    if (data.empty()) return lines;
    if (had_errors) *had_errors = data[0] == '1';
    if (clean && data.size() > 1) *clean = data[1] == '1';
    size_t pos = 2;
    for (size_t end; (end = data.find('\0', pos)) != std::string::npos; pos = end + 1) {
      lines.push_back(data.substr(pos, end - pos));
    }
    return lines;
  }
#endif

  // The program's folder, its LOG folder and log files, the settings file
  // and the register, made usable by the user nobody.
  void OpenUpForNobody() {
#ifdef _WIN32
    ADD_FAILURE() << "no run as another user here; the case should have been skipped";
#else
    const std::string& dir = home().dir();
    ::chmod(dir.c_str(), 0777);
    ::mkdir(home().LogDir().c_str(), 0777);
    ::chmod(home().LogDir().c_str(), 0777);
    for (const auto& name : ListDir(home().LogDir())) ::chmod((home().LogDir() + "/" + name).c_str(), 0666);
    ::chmod(home().IniPath().c_str(), 0644);
    for (const auto& name : ListDir(dir)) {
      const std::string p = dir + "/" + name;
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(p.c_str(), 0666);
    }
#endif
  }

 private:
  mutable std::mutex mutex_;
  std::set<RouteHash> accepted_;
};

// Why a run as the user nobody (RunUnprivileged) cannot make permissions
// bind here, or "" when it can (always without root).
inline std::string UnprivilegedRunUnavailable() {
#ifdef _WIN32
  return "Wine does not enforce file permissions (ACLs), so nothing can be made unreadable or read-only for the run";
#else
  if (::geteuid() != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "root's privileges cannot be dropped here (setresuid refused)";
#endif
}

// Why the HTTPS portal (TlsPortal) cannot run here, or nullptr: its
// certificate and server are made with OpenSSL, which the Windows build does
// not have (curl uses Schannel there).
#ifdef _WIN32
inline constexpr const char* kTlsPortalUnavailable = "no HTTPS portal in the Windows build: it is made with OpenSSL, which that build does not have";
#else
inline constexpr const char* kTlsPortalUnavailable = nullptr;

// A self-signed certificate for 127.0.0.1, made with OpenSSL at test time.
struct SelfSigned {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::string pem;  // the certificate, to trust it

  SelfSigned() {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    cert.reset(X509_new());
    if (!key || !cert) throw std::runtime_error("openssl: key or certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      if (!ext) throw std::runtime_error("openssl: extension");
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("openssl: sign");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
};

// An HTTPS portal on 127.0.0.1 that accepts every upload, or answers those
// to one path with a 307 (RedirectTo).
class TlsPortal {
 public:
  explicit TlsPortal(FaultHarness& h) : server_(cert_.cert.get(), cert_.key.get()) {
    server_.Post(".*", [this, &h](const httplib::Request& req, httplib::Response& res) {
      if (!redirect_.empty() && req.path == redirect_path_) {
        ++redirected_;
        res.status = 307;
        res.set_header("Location", redirect_);
        return;
      }
      // httplib read the multipart body into its own form; rebuild what the
      // ledger needs from it.
      for (const auto& [name, file] : req.files) {
        if (name == "file") {
          h.NoteAccepted(Rebuilt(req.path, file.content));
          ++uploads_;
        }
      }
      res.set_content(kAccepted, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TlsPortal() {
    server_.stop();
    thread_.join();
  }
  std::string BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  int uploads() const { return uploads_; }
  int redirected() const { return redirected_; }
  const std::string& CertPem() const { return cert_.pem; }
  // POSTs to `path` get a 307 to `location` ("": accepted again). Set while
  // no run is going on.
  void RedirectTo(std::string path, std::string location) {
    redirect_path_ = std::move(path);
    redirect_ = std::move(location);
  }

 private:
  static ReceivedRequest Rebuilt(const std::string& path, const std::string& content) {
    ReceivedRequest r;
    r.method = "POST";
    r.path = path;
    r.headers.emplace("Content-Type", "multipart/form-data; boundary=b");
    r.body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" + content + "\r\n--b--\r\n";
    return r;
  }

  SelfSigned cert_;
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> uploads_{0};
  std::atomic<int> redirected_{0};
  std::string redirect_path_, redirect_;
};
#endif

}  // namespace sz::test
