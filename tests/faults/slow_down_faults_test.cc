// A portal that asks to slow down (429, or 503 with Retry-After): nothing is
// refused, nothing is put to wait as a failure, nothing is recorded before
// an acceptance, and no upload reaches the portal before the time it asked
// for, as the portal's own clock tells. After the pause one upload goes
// alone, then the number in flight climbs back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "config/settings_file.h"
#include "faults/fault_cases.h"
#include "sync/portal_pause.h"

namespace sz::test {
namespace {

using ::testing::HasSubstr;
using std::chrono::system_clock;

constexpr int kMoreNfe = 5;  // documents in the NF-e folder besides a.xml

// `t` as an HTTP date (IMF-fixdate), "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(system_clock::time_point t) {
  const long long secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  long long days = secs / 86400;
  const long long rem = secs % 86400;
  const int weekday = static_cast<int>((days + 4) % 7);  // 1970-01-01 was a Thursday
  // Days to a civil date (proleptic Gregorian).
  days += 719468;
  const long long era = days / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02lld %s %04lld %02lld:%02lld:%02lld GMT", kDays[weekday], day,
                kMonths[month - 1], year, rem / 3600, rem / 60 % 60, rem % 60);
  return buf;
}

// Six NF-e documents and one CT-e document.
struct ManyDocuments : TwoFolders {
  std::set<RouteHash> all;
  explicit ManyDocuments(FaultHarness& h) : TwoFolders(h) {
    all = {sent_a, sent_b};
    for (int i = 0; i < kMoreNfe; ++i) {
      const std::string doc = SampleXml(10 + i);
      WriteFile(nfe + "/n" + std::to_string(i) + ".xml", doc);
      all.emplace(kNfeRoute, Sha1Hex(doc));
    }
  }
};

// A portal that limits its rate: the first request starts a pause, and
// every request that arrives before it ends gets the same answer.
class RateLimit {
 public:
  enum Form { kSeconds, kDate, kNone };
  // `first_only`: only the first request gets the answer.
  RateLimit(int status, Form form, int seconds, std::chrono::milliseconds none_means, bool first_only = false)
      : status_(status), form_(form), seconds_(seconds), none_means_(none_means), first_only_(first_only) {}

  PortalReply operator()(const ReceivedRequest& r) {
    std::unique_lock lock(mutex_);
    if (!until_) {
      switch (form_) {
        case kSeconds: until_ = r.arrived + std::chrono::seconds(seconds_); break;
        // Whole seconds, rounded up: at least `seconds_` from now.
        case kDate: until_ = std::chrono::ceil<std::chrono::seconds>(r.arrived) + std::chrono::seconds(seconds_); break;
        case kNone: until_ = r.arrived + none_means_; break;
      }
      value_ = form_ == kSeconds ? std::to_string(seconds_) : form_ == kDate ? HttpDate(*until_) : "";
    }
    if (r.arrived >= *until_ || (first_only_ && told_ > 0)) {
      // Each acceptance takes a moment, so that uploads in flight together
      // meet at the portal (ReceivedRequest::at_once).
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return PortalReply{};
    }
    ++told_;
    PortalReply reply;
    reply.status = status_;
    reply.content_type = "text/html";
    reply.body = "<html><head><title>Devagar</title></head></html>";
    if (form_ != kNone) reply.headers.emplace("Retry-After", value_);
    return reply;
  }

  system_clock::time_point until() const {
    std::lock_guard lock(mutex_);
    return until_.value_or(system_clock::time_point{});
  }
  int told() const {
    std::lock_guard lock(mutex_);
    return told_;
  }

 private:
  mutable std::mutex mutex_;
  int status_;
  Form form_;
  int seconds_;
  std::chrono::milliseconds none_means_;
  bool first_only_;
  std::optional<system_clock::time_point> until_;
  std::string value_;
  int told_ = 0;
};

// The uploads (POSTs) the portal received at or after `from`, in the order
// they arrived.
std::vector<ReceivedRequest> ArrivedFrom(const TestPortal& portal, system_clock::time_point from) {
  std::vector<ReceivedRequest> out;
  for (const auto& r : portal.Requests()) {
    if (r.method == "POST" && r.arrived >= from) out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.arrived < b.arrived; });
  return out;
}

void ExpectNothingCountedAgainst(const RunSummary& s) {
  EXPECT_EQ(s.refused, 0u);
  EXPECT_EQ(s.failed_documents, 0u);
  EXPECT_EQ(s.waiting_retry, 0u);
  EXPECT_EQ(s.failed_folders, 0u);
}

// Short pauses are waited out inside the run: every document is delivered
// in it, the first upload after the pause arrives no earlier than the time
// asked for and goes alone, and the run is clean. A 503 that names no time
// stays a refusal of the document.
TEST(SlowDownFaults, ShortPauseIsWaitedOutInTheRun) {
  struct Case {
    const char* name;
    int status;
    RateLimit::Form form;
    int seconds;
    bool pauses;
  };
  const Case cases[] = {
      {"429_with_seconds", 429, RateLimit::kSeconds, 1, true},
      {"429_with_http_date", 429, RateLimit::kDate, 2, true},
      {"429_naming_no_time", 429, RateLimit::kNone, 0, true},
      {"503_with_seconds", 503, RateLimit::kSeconds, 1, true},
      {"503_naming_no_time_is_a_refusal", 503, RateLimit::kNone, 0, false},
  };
  for (const Case& c : cases) {
    for (const char* uploads : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.name) + " with Uploads=" + uploads);
      FaultHarness h;
      h.tuning().pause.default_pause = std::chrono::milliseconds(1500);
      SettingsFile(h.home().IniPath()).WriteString("WEBSERVICE", "Uploads", uploads);
      ManyDocuments f(h);
      // The portal's own idea of the pause it names none for; a 503 that
      // names none is the answer to the first request only.
      RateLimit limit(c.status, c.form, c.seconds, std::chrono::milliseconds(1500), !c.pauses);
      h.Script(std::ref(limit));

      RunOutcome run = h.Step();
      const RunSummary& s = run.summary;
      if (!c.pauses) {
        EXPECT_EQ(limit.told(), 1);
        EXPECT_EQ(s.refused, 1u);
        EXPECT_EQ(run.LogCount("RECUSADO: HTTP 503"), 1u) << Join(run.log);
        EXPECT_EQ(s.held_for_pause, 0u);
        EXPECT_EQ(run.Recorded().size(), f.all.size() - 1);
        continue;
      }
      ExpectNothingCountedAgainst(s);
      EXPECT_EQ(s.held_for_pause, 0u);
      EXPECT_EQ(s.uploads_paused_until, 0);
      EXPECT_TRUE(s.Clean()) << s.Text();
      ExpectCleanRun(run, f.all);
      EXPECT_EQ(run.LogCount("ERRO"), 0u) << Join(run.log);
      // Only uploads already under way when the portal first asked were
      // told to wait: none started during the pause.
      EXPECT_GE(limit.told(), 1);
      EXPECT_LE(limit.told(), std::stoi(uploads));
      // Each document told to wait went again after the pause, once.
      EXPECT_EQ(run.uploads.size(), f.all.size() + static_cast<size_t>(limit.told()));
      const auto after = ArrivedFrom(h.portal(), limit.until());
      ASSERT_EQ(after.size(), f.all.size());
      EXPECT_EQ(after[0].at_once, 1) << "the first upload after the pause went alone";
      if (after.size() > 1) {
        EXPECT_EQ(after[1].at_once, 1) << "the second went after the first was answered";
      }
      // Then the number in flight climbs back, never past the setting.
      int most = 0;
      for (const auto& r : after) most = std::max(most, r.at_once);
      EXPECT_LE(most, std::stoi(uploads));
      if (std::stoi(uploads) > 1) {
        EXPECT_GT(most, 1);
      }

      h.Script(nullptr);
      RunOutcome again = h.Step();
      EXPECT_TRUE(again.uploads.empty());
      ExpectCleanRun(again, f.all);
    }
  }
}

// A pause longer than a run waits ends the run's uploads: the documents not
// sent are held (not refused, not failed, nothing recorded), the summary
// says until when, the next runs send nothing before that time, and the
// first run after it delivers them, one upload first.
TEST(SlowDownFaults, LongPauseEndsTheRunsUploadsUntilItsTime) {
  FaultHarness h;
  h.tuning().pause.longest_wait_in_run = std::chrono::milliseconds(0);
  SettingsFile(h.home().IniPath()).WriteString("WEBSERVICE", "Uploads", "4");
  ManyDocuments f(h);
  RateLimit limit(429, RateLimit::kSeconds, 2, std::chrono::milliseconds(0));
  h.Script(std::ref(limit));

  RunOutcome paused = h.Step();
  const RunSummary& s = paused.summary;
  ExpectNothingCountedAgainst(s);
  // Every upload under way was told to wait; the others did not go.
  EXPECT_TRUE(paused.Recorded().empty());
  EXPECT_EQ(paused.uploads.size(), static_cast<size_t>(limit.told()));
  EXPECT_LE(limit.told(), 4);
  EXPECT_EQ(s.held_for_pause, f.all.size()) << s.Text();
  EXPECT_FALSE(s.Clean()) << "a --once run that left documents for later does not end with 0";
  EXPECT_FALSE(paused.had_errors) << Join(paused.screen);
  EXPECT_EQ(paused.LogCount("ERRO"), 0u) << Join(paused.log);
  EXPECT_EQ(paused.LogCount("ENVIOS PAUSADOS ATÉ"), 1u) << Join(paused.log);
  const std::time_t until = s.uploads_paused_until;
  EXPECT_GE(system_clock::from_time_t(until), limit.until());
  EXPECT_LE(system_clock::from_time_t(until), system_clock::now() + std::chrono::seconds(3));
  EXPECT_THAT(s.Text(), HasSubstr(" · Aguardando o portal: " + std::to_string(s.held_for_pause) +
                                  " · Envios pausados até " + ClockTime(until)));
  EXPECT_TRUE(paused.ScreenHas("Envios pausados até " + ClockTime(until)));

  // Before the time: nothing goes, the same documents are held again.
  RunOutcome early = h.Step();
  if (system_clock::now() < limit.until()) {
    EXPECT_TRUE(early.uploads.empty());
    EXPECT_EQ(early.summary.held_for_pause, s.held_for_pause);
    EXPECT_EQ(early.summary.uploads_paused_until, until);
    ExpectNothingCountedAgainst(early.summary);
  }
  EXPECT_EQ(early.LogCount("ENVIOS PAUSADOS ATÉ"), 0u) << "said once per pause";

  // The program started again (`--once` from a scheduler): the pause holds.
  h.NewProgramStart();
  RunOutcome restarted = h.Step();
  if (system_clock::now() < limit.until()) {
    EXPECT_TRUE(restarted.uploads.empty());
    EXPECT_EQ(restarted.summary.held_for_pause, s.held_for_pause);
    EXPECT_EQ(restarted.summary.uploads_paused_until, until);
  }

  // The time the summary gave, as the next timer would find it.
  std::this_thread::sleep_until(system_clock::from_time_t(until) + std::chrono::milliseconds(50));
  RunOutcome resumed = h.Step();
  ExpectCleanRun(resumed, f.all);
  EXPECT_TRUE(resumed.summary.Clean()) << resumed.summary.Text();
  const auto after = ArrivedFrom(h.portal(), limit.until());
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].at_once, 1) << "the first upload after the pause went alone";
  if (after.size() > 1) {
    EXPECT_EQ(after[1].at_once, 1) << "the second went after the first was answered";
  }
  EXPECT_EQ(limit.told(), static_cast<int>(ArrivedFrom(h.portal(), {}).size() - after.size()));
}

// A pause asked for longer than an hour is an hour.
TEST(SlowDownFaults, PauseIsAtMostAnHour) {
  struct Case {
    const char* name;
    bool date;
  };
  for (const Case& c : {Case{"in_seconds", false}, Case{"as_a_date", true}}) {
    SCOPED_TRACE(c.name);
    FaultHarness h;
    TwoFolders f(h);
    const auto asked_at = system_clock::now();
    const std::string value = c.date ? HttpDate(asked_at + std::chrono::hours(5)) : "86400";
    h.Script([&](const ReceivedRequest&) {
      PortalReply reply;
      reply.status = 429;
      reply.headers.emplace("Retry-After", value);
      return reply;
    });
    RunOutcome paused = h.Step();
    ExpectNothingCountedAgainst(paused.summary);
    EXPECT_TRUE(paused.Recorded().empty());
    EXPECT_EQ(paused.uploads.size(), 1u) << "the CT-e document was held, not sent";
    EXPECT_EQ(paused.summary.held_for_pause, 2u);
    const auto until = system_clock::from_time_t(paused.summary.uploads_paused_until);
    EXPECT_GE(until, asked_at + std::chrono::seconds(3600));
    EXPECT_LE(until, system_clock::now() + std::chrono::seconds(3601));

    h.Script(nullptr);
    RunOutcome next = h.Step();
    EXPECT_TRUE(next.uploads.empty()) << "the pause holds across runs of the program";
    EXPECT_EQ(next.summary.held_for_pause, 2u);
    EXPECT_TRUE(next.Recorded().empty());

    // Another portal's address: its own pause, none.
    h.NewProgramStart();
    TestPortal other;
    other.SetHandler([&](const ReceivedRequest& r) {
      h.NoteAccepted(r);
      return PortalReply{};
    });
    BaseUrl = other.BaseUrl();
    RunOutcome elsewhere = h.Step();
    EXPECT_EQ(elsewhere.summary.held_for_pause, 0u);
    EXPECT_EQ(other.Uploads().size(), 2u);
  }
}

}  // namespace
}  // namespace sz::test
