// How long a Retry-After value asks to wait, and which answers ask at all.
#include <gtest/gtest.h>

#include <chrono>

#include "sync/portal_pause.h"

namespace sz {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PortalPause, RetryAfterIsReadAndCapped) {
  // 1994-11-06 08:49:37 UTC, the example date of HTTP.
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  const milliseconds fallback = seconds(60);
  struct Case {
    const char* value;
    milliseconds wait;
  };
  const Case cases[] = {
      {"0", seconds(0)},
      {"2", seconds(2)},
      {"3600", seconds(3600)},
      {"3601", seconds(3600)},
      {"99999999999999999999", seconds(3600)},
      // The three forms of an HTTP date.
      {"Sun, 06 Nov 1994 08:49:39 GMT", seconds(2)},
      {"Sunday, 06-Nov-94 08:50:37 GMT", seconds(60)},
      {"Sun Nov  6 08:49:47 1994", seconds(10)},
      {"Sun, 06 Nov 1994 12:00:00 GMT", seconds(3600)},
      {"Sun, 06 Nov 1994 08:00:00 GMT", seconds(0)},  // already past
      // Nothing that can be read: the pause for none.
      {"", fallback},
      {"-5", fallback},
      {"1.5", fallback},
      {"amanhã", fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(PauseAsked(c.value, now, fallback), c.wait);
  }
  EXPECT_EQ(PauseAsked("", now, std::chrono::hours(5)), seconds(3600));
}

TEST(PortalPause, OnlyTooManyRequestsOrUnavailableWithATimeAskToSlowDown) {
  EXPECT_TRUE(AsksToSlowDown(429, false));
  EXPECT_TRUE(AsksToSlowDown(429, true));
  EXPECT_TRUE(AsksToSlowDown(503, true));
  EXPECT_FALSE(AsksToSlowDown(503, false));
  EXPECT_FALSE(AsksToSlowDown(500, true));
  EXPECT_FALSE(AsksToSlowDown(200, true));
}

}  // namespace
}  // namespace sz
