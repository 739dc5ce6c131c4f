// Faults met while other uploads are in flight (four at once): a document's
// own failure is that document's alone, a portal gone ends the folder once
// the uploads under way have been answered, and every acceptance answered is
// recorded, nothing else.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <regex>

#include "config/settings_file.h"
#include "faults/fault_cases.h"

namespace sz::test {
namespace {

using ::testing::HasSubstr;

// A portal on raw sockets that serves each connection on a thread of its
// own, keeps connections alive, and answers after `delay_ms`. `decide` sees
// each request's head and the first part of its body.
class ThreadedPortal {
 public:
  enum class Act {
    kAccept,
    kReset,           // reset the connection while the body is still coming
    kAcceptAndLeave,  // accept, then close every connection and stop listening
  };
  using Decide = std::function<Act(const std::string& body_start)>;

  ThreadedPortal(FaultHarness& h, int delay_ms, Decide decide)
      : h_(h), delay_ms_(delay_ms), decide_(std::move(decide)) {
    listen_fd_ = ListenOnLoopback(16, &port_);
    loop_ = std::thread([this] { Loop(); });
  }
  ~ThreadedPortal() {
    stopping_ = true;
    loop_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mutex_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    CloseSocket(listen_fd_);
  }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_; }

 private:
  // The listening socket is used under listen_mutex_: Leave closes it while
  // no wait on it is under way.
  void Loop() {
    for (;;) {
      std::unique_lock listening(listen_mutex_);
      if (stopping_ || gone_) return;
      if (!WaitReadable(listen_fd_, 50)) continue;
      SocketFd fd = AcceptConnection(listen_fd_);
      if (fd == kNoSocket) continue;
      listening.unlock();
      std::lock_guard lock(mutex_);
      conns_.emplace_back([this, fd] {
        Serve(fd);
        CloseSocket(fd);
      });
    }
  }

  // No connection is taken any more: connecting is refused from now on.
  void Leave() {
    gone_ = true;  // first: the loop then lets go of the socket at once
    std::lock_guard listening(listen_mutex_);
    CloseSocket(listen_fd_);
    listen_fd_ = kNoSocket;
  }

  // Reads up to `want` bytes more into `data`; false when the peer closed or
  // the portal stops.
  bool ReadMore(SocketFd fd, std::string& data, size_t want) {
    char buf[65536];
    while (want > 0) {
      if (stopping_) return false;
      if (!WaitReadable(fd, 50)) continue;
      long n = Receive(fd, buf, std::min(sizeof buf, want));
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      want -= static_cast<size_t>(n);
    }
    return true;
  }

  void Serve(SocketFd fd) {
    std::string data;
    for (;;) {
      size_t head_end;
      while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(fd, data, 1)) return;
      }
      const std::string head = data.substr(0, head_end + 4);
      data.erase(0, head_end + 4);
      std::string lower = head;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t at = lower.find("content-length: ");
      const size_t length = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 16));
      std::string type;
      if (size_t t = lower.find("content-type: "); t != std::string::npos) {
        type = head.substr(t + 14, head.find("\r\n", t) - t - 14);
      }
      ++requests_;
      const size_t start = std::min<size_t>(length, 4096);
      if (data.size() < start && !ReadMore(fd, data, start - data.size())) return;
      const Act act = decide_(data.substr(0, start));
      if (act == Act::kReset) {
        ResetOnClose(fd);
        return;
      }
      if (data.size() < length && !ReadMore(fd, data, length - data.size())) return;
      ReceivedRequest r;
      r.method = "POST";
      r.path = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
      r.headers.emplace("Content-Type", type);
      r.body = data.substr(0, length);
      data.erase(0, length);
      for (int waited = 0; waited < delay_ms_ && !stopping_; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const bool leave = act == Act::kAcceptAndLeave || gone_;
      if (act == Act::kAcceptAndLeave) Leave();
      h_.NoteAccepted(r);
      const std::string answer = std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ") +
                                 std::to_string(std::strlen(kAccepted)) + "\r\n" +
                                 (leave ? "Connection: close\r\n" : "") + "\r\n" + kAccepted;
      Send(fd, answer.data(), answer.size());
      if (leave) return;
    }
  }

  FaultHarness& h_;
  const int delay_ms_;
  Decide decide_;
  SocketFd listen_fd_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stopping_{false}, gone_{false};
  std::atomic<int> requests_{0};
  std::mutex listen_mutex_;
  std::mutex mutex_;
  std::vector<std::thread> conns_;
  std::thread loop_;
};

bool IsBad(const std::string& body_start) { return body_start.find("filename=\"NFe/bad.xml\"") != std::string::npos; }

// Twelve NF-e documents and "bad.xml" beside them, two CT-e documents; four
// uploads in flight, every answer 80 ms late. One fault, on bad.xml or on the
// portal, is met while other uploads are under way.
TEST(InFlightFaults, FaultsWhileOthersAreInFlight) {
  struct Case {
    const char* name;
    // Starts the portal for the faulty run; gives its base URL.
    std::function<std::shared_ptr<void>(FaultHarness&, std::string& url)> start;
    bool folder_ends;   // the portal gone: the NF-e folder and the CT-e one end
    const char* error;  // on screen, naming bad.xml unless the folder ends
  };
  auto test_portal = [](std::function<PortalReply()> bad_reply) {
    return [bad_reply](FaultHarness& h, std::string& url) -> std::shared_ptr<void> {
      h.portal().SetHandler([&h, bad_reply](const ReceivedRequest& r) {
        PortalReply reply = r.body.find("filename=\"NFe/bad.xml\"") != std::string::npos ? bad_reply() : PortalReply{};
        reply.delay_ms = 80;
        if (!reply.drop && reply.status == 200 && reply.body == kAccepted) h.NoteAccepted(r);
        return reply;
      });
      url = BaseUrl;
      return nullptr;
    };
  };
  const Case cases[] = {
      {"reply_lost_after_acceptance", test_portal([] {
         PortalReply r;
         r.drop = true;  // the portal took it, the answer never comes
         return r;
       }),
       // On a kept connection: said as such, and not sent again by itself.
       false, "Server returned nothing|a conexão mantida caiu antes da resposta; o documento não foi reenviado"},
      {"answer_not_an_object", test_portal([] {
         PortalReply r;
         r.body = "[1,2]";
         return r;
       }),
       false, "Invalid class typecast"},
      {"reset_mid_transfer",
       [](FaultHarness& h, std::string& url) -> std::shared_ptr<void> {
         auto portal = std::make_shared<ThreadedPortal>(
             h, 80, [](const std::string& start) { return IsBad(start) ? ThreadedPortal::Act::kReset : ThreadedPortal::Act::kAccept; });
         url = portal->BaseUrl();
         return portal;
       },
       false,
       "Connection reset by peer|Broken pipe|Send failure|Recv failure|"
       "a conexão mantida caiu antes da resposta; o documento não foi reenviado"},
      {"portal_gone_while_others_in_flight",
       [](FaultHarness& h, std::string& url) -> std::shared_ptr<void> {
         auto count = std::make_shared<std::atomic<int>>(0);
         // The third small document: bad.xml's body would hold the leaving
         // back until it had all arrived, maybe after everything else.
         auto portal = std::make_shared<ThreadedPortal>(h, 80, [count](const std::string& start) {
           return !IsBad(start) && ++*count == 3 ? ThreadedPortal::Act::kAcceptAndLeave : ThreadedPortal::Act::kAccept;
         });
         url = portal->BaseUrl();
         return portal;
       },
       true, "Couldn't connect to server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    SettingsFile(h.home().IniPath()).WriteString("WEBSERVICE", "Uploads", "4");
    TwoFolders f(h);
    std::set<RouteHash> all = {f.sent_a, f.sent_b};
    for (int i = 3; i <= 13; ++i) {
      WriteFile(f.nfe + "/d" + std::to_string(i) + ".xml", SampleXml(i));
      all.emplace(kNfeRoute, Sha1Hex(SampleXml(i)));
    }
    WriteFile(f.cte + "/e.xml", SampleXml(14));
    all.emplace(kCteRoute, Sha1Hex(SampleXml(14)));
    // Big enough to be still on its way when a reset comes.
    const std::string bad = SampleXml(15) + "<!--" + std::string(4 << 20, 'x') + "-->\n";
    WriteFile(f.nfe + "/bad.xml", bad);
    const RouteHash sent_bad{kNfeRoute, Sha1Hex(bad)};

    const std::string good = BaseUrl;
    std::string url;
    auto portal = c.start(h, url);
    BaseUrl = url;
    RunOutcome faulty = h.Step();  // checks: nothing recorded without acceptance
    portal.reset();
    BaseUrl = good;

    EXPECT_TRUE(faulty.had_errors);
    std::regex error(c.error);
    EXPECT_TRUE(std::any_of(faulty.screen.begin(), faulty.screen.end(),
                            [&](const std::string& l) { return std::regex_search(l, error); }))
        << Join(faulty.screen);
    if (c.folder_ends) {
      // Every upload answered with an acceptance was recorded, the NF-e
      // folder's uploads not yet started were not started, and each folder
      // says why it ended.
      EXPECT_EQ(faulty.Recorded(), h.Accepted());
      EXPECT_GE(faulty.Recorded().size(), 3u);
      EXPECT_LT(faulty.Recorded().size(), all.size() - 1);
      EXPECT_EQ(faulty.ErrorLines(), 2u) << Join(faulty.screen);
      EXPECT_FALSE(faulty.ScreenHas("Processando Pasta: " + f.nfe)) << Join(faulty.screen);
    } else {
      // bad.xml alone failed; the documents in flight with it and after it
      // were delivered in the same run.
      EXPECT_EQ(faulty.Recorded(), all);
      EXPECT_EQ(faulty.ErrorLines(), 1u) << Join(faulty.screen);
      EXPECT_TRUE(faulty.ScreenHas(" - ARQUIVO: " + f.nfe + "/bad.xml")) << Join(faulty.screen);
      EXPECT_TRUE(faulty.ScreenHas("Processando Pasta: " + f.nfe));
    }
    EXPECT_TRUE(faulty.ScreenHas("Processando Pasta: " + f.cte) != c.folder_ends);

    // The fault gone: what was not recorded is delivered, nothing twice.
    h.Script(nullptr);
    RunOutcome clean = h.Step();
    std::set<RouteHash> expected = all;
    expected.insert(sent_bad);
    ExpectCleanRun(clean, expected);
    EXPECT_EQ(clean.uploads.size(), expected.size() - faulty.Recorded().size());
  }
}

}  // namespace
}  // namespace sz::test
