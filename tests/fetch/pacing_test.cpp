#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>

#include "fetch/pacing.h"

namespace vellumark::fetch {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 2026-12-24 09:00:00 UTC.
constexpr double now = 1798102800;

Answer read(long status, std::map<std::string, std::string> fields, double at = now) {
  return read_answer(
      status,
      [&](const char* name) -> std::optional<std::string> {
        auto it = fields.find(name);
        return it == fields.end() ? std::nullopt : std::optional<std::string>(it->second);
      },
      at);
}

// The fields of the answers servers give: Retry-After in seconds or as a
// date, the stock pad server's X-RateLimit fields (reset as epoch seconds),
// the IETF draft's RateLimit fields (reset in seconds from now), and dates
// read against a server clock that is off.
TEST(Pacing, ReadsWhenToComeBack) {
  Answer a = read(429, {{"Retry-After", "90"}});
  EXPECT_EQ(a.retry_after, milliseconds(90000));
  a = read(503, {{"Retry-After", "Thu, 24 Dec 2026 09:00:30 GMT"}});
  EXPECT_EQ(a.retry_after, milliseconds(30000));
  a = read(503, {{"Retry-After", "soon"}});
  EXPECT_EQ(a.retry_after, std::nullopt);
  a = read(200, {{"X-RateLimit-Limit", "10"}, {"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset", "1798102887"}});
  EXPECT_EQ(a.limit, 10);
  EXPECT_EQ(a.remaining, 0);
  EXPECT_EQ(a.reset, milliseconds(87000));
  a = read(200, {{"RateLimit-Limit", "100"}, {"RateLimit-Remaining", "7"}, {"RateLimit-Reset", "30"}});
  EXPECT_EQ(a.limit, 100);
  EXPECT_EQ(a.remaining, 7);
  EXPECT_EQ(a.reset, milliseconds(30000));
  // The server's clock is an hour behind ours: its dates are read by it.
  a = read(200,
           {{"Date", "Thu, 24 Dec 2026 08:00:00 GMT"},
            {"X-RateLimit-Limit", "10"},
            {"X-RateLimit-Remaining", "3"},
            {"X-RateLimit-Reset", std::to_string(static_cast<long>(now) - 3600 + 60)}});
  EXPECT_EQ(a.reset, milliseconds(60000));
  EXPECT_EQ(read(200, {}).limit, std::nullopt);
}

// The first request goes alone; an answer without rate-limit fields opens
// the server, one with them lets as many be in flight as the window has
// left; a used-up window or a 429 holds the server, once, and the first
// request after a hold goes alone again.
TEST(Pacing, HostLetsRequestsThroughByWhatItsAnswersSaid) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point t = Clock::now();
  Host open("a.example");
  EXPECT_TRUE(open.may_send(t));
  open.sent();
  EXPECT_FALSE(open.may_send(t));
  EXPECT_EQ(open.settle(read(200, {}), "200 OK", milliseconds(1000), t), std::nullopt);
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(open.may_send(t));
    open.sent();
  }

  Host limited("b.example");
  auto fields = [](int remaining) {
    return std::map<std::string, std::string>{{"X-RateLimit-Limit", "3"},
                                              {"X-RateLimit-Remaining", std::to_string(remaining)},
                                              {"X-RateLimit-Reset", std::to_string(static_cast<long>(now) + 10)}};
  };
  ASSERT_TRUE(limited.may_send(t));
  limited.sent();
  EXPECT_EQ(limited.settle(read(200, fields(2)), "200 OK", milliseconds(1000), t), std::nullopt);
  limited.sent();
  limited.sent();
  EXPECT_FALSE(limited.may_send(t));
  EXPECT_EQ(limited.settle(read(200, fields(1)), "200 OK", milliseconds(1000), t), std::nullopt);
  std::optional<Hold> hold = limited.settle(read(200, fields(0)), "200 OK", milliseconds(1000), t);
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->answer, "");
  EXPECT_EQ(hold->limit, 3);
  EXPECT_GT(hold->wait, milliseconds(9000));
  EXPECT_FALSE(limited.may_send(t + seconds(9)));
  // After the hold: one request alone.
  EXPECT_TRUE(limited.may_send(t + seconds(11)));
  limited.sent();
  EXPECT_FALSE(limited.may_send(t + seconds(11)));
  hold = limited.settle(read(429, {{"Retry-After", "5"}}), "429 Too Many Requests", milliseconds(1000), t + seconds(11));
  ASSERT_TRUE(hold);
  EXPECT_EQ(hold->answer, "429 Too Many Requests");
  EXPECT_EQ(hold->wait, milliseconds(5000));
  // A second 429 within the hold extends it without announcing it again.
  limited.sent();
  EXPECT_EQ(limited.settle(read(429, {{"Retry-After", "9"}}), "429 Too Many Requests", milliseconds(1000), t + seconds(12)),
            std::nullopt);
  EXPECT_FALSE(limited.may_send(t + seconds(17)));
  EXPECT_TRUE(limited.may_send(t + seconds(22)));
}

TEST(Pacing, BacksOffDoublingWithJitterUpToTheCap) {
  std::mt19937 random(7);
  for (int i = 0; i < 50; ++i) {
    milliseconds first = backoff(2, milliseconds(1000), milliseconds(30000), random);
    EXPECT_GE(first, milliseconds(500));
    EXPECT_LE(first, milliseconds(1000));
    milliseconds fourth = backoff(5, milliseconds(1000), milliseconds(30000), random);
    EXPECT_GE(fourth, milliseconds(4000));
    EXPECT_LE(fourth, milliseconds(8000));
    EXPECT_LE(backoff(40, milliseconds(1000), milliseconds(30000), random), milliseconds(30000));
  }
}

}  // namespace
}  // namespace vellumark::fetch
