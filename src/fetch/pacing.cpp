#include "fetch/pacing.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.h"

namespace vellumark::fetch {

namespace {

/// A whole number of at most 18 digits, white space around it allowed.
std::optional<long> number(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view v = trim_http(*value);
  long n = 0;
  if (v.empty() || v.size() > 18) return std::nullopt;
  auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (err != std::errc() || end != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

milliseconds seconds_from(double s) {
  return milliseconds(static_cast<int64_t>(std::ceil(std::max(0.0, s) * 1000.0)));
}

/// Epoch seconds this far from now; a value too small to be a date (a
/// server that sends the seconds left under the old name) is taken as
/// seconds from now.
milliseconds until(long value, double now) {
  constexpr long a_date = 1000000000;  // 2001
  return value >= a_date ? seconds_from(static_cast<double>(value) - now) : seconds_from(static_cast<double>(value));
}

}  // namespace

bool transient_status(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

Answer read_answer(long status, const std::function<std::optional<std::string>(const char*)>& field,
                   double now) {
  Answer a;
  a.status = status;
  // Dates are the server's: read them against its clock when it differs
  // from ours by more than the second that Date rounds to.
  double server_now = now;
  if (std::optional<std::string> date = field("Date")) {
    time_t t = curl_getdate(date->c_str(), nullptr);
    if (t >= 0 && std::fabs(static_cast<double>(t) - now) > 2) server_now = static_cast<double>(t);
  }
  if (std::optional<std::string> retry = field("Retry-After")) {
    if (std::optional<long> s = number(retry)) {
      a.retry_after = milliseconds(int64_t{*s} * 1000);
    } else if (time_t t = curl_getdate(retry->c_str(), nullptr); t >= 0) {
      a.retry_after = seconds_from(static_cast<double>(t) - server_now);
    }
  }
  if (std::optional<long> limit = number(field("RateLimit-Limit"))) {
    a.limit = limit;
    a.remaining = number(field("RateLimit-Remaining"));
    if (std::optional<long> reset = number(field("RateLimit-Reset"))) a.reset = seconds_from(static_cast<double>(*reset));
  } else {
    a.limit = number(field("X-RateLimit-Limit"));
    a.remaining = number(field("X-RateLimit-Remaining"));
    if (std::optional<long> reset = number(field("X-RateLimit-Reset"))) a.reset = until(*reset, server_now);
  }
  return a;
}

milliseconds backoff(int next, milliseconds first, milliseconds cap, std::mt19937& random) {
  milliseconds base = first;
  for (int i = 2; i < next && base < cap; ++i) base *= 2;
  base = std::min(base, cap);
  std::uniform_int_distribution<int64_t> half(base.count() / 2, base.count());
  return milliseconds(half(random));
}

std::string server_key(const Url& url) {
  return url.scheme + "://" + url.hostname() + ":" + url.port_or_default();
}

std::string server_name(const Url& url) {
  std::string host = url.hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string port = url.port();
  const bool own = (url.scheme == "http" && port == "80") || (url.scheme == "https" && port == "443");
  return port.empty() || own ? host : host + ":" + port;
}

bool Host::may_send(Clock::time_point now) {
  if (now < held_until_) return false;
  if (held_until_ != Clock::time_point{}) {
    // The hold is over: the window after it is a new one, to be probed.
    held_until_ = Clock::time_point{};
    probed_ = false;
    remaining_.reset();
  }
  if (remaining_ && now >= reset_) {
    remaining_.reset();
    probed_ = false;
  }
  if (!probed_) return outstanding_ == 0;
  if (remaining_) return *remaining_ - outstanding_ > 0;
  return true;
}

std::optional<Hold> Host::settle(const std::optional<Answer>& answer, const std::string& reason,
                                 milliseconds fallback, Clock::time_point now) {
  if (outstanding_ > 0) --outstanding_;
  // A probe that failed without an answer opens the host all the same: the
  // others would otherwise wait for every retry of one pad.
  probed_ = true;
  if (!answer) return std::nullopt;
  const Answer& a = *answer;
  if (a.limit) limit_ = a.limit;
  if (a.remaining && a.reset) {
    Clock::time_point reset = now + *a.reset;
    // Answers of one window may arrive out of order: the fewest left holds.
    bool same = remaining_ && (reset > reset_ ? reset - reset_ : reset_ - reset) < std::chrono::seconds(2);
    remaining_ = same ? std::min(*remaining_, *a.remaining) : *a.remaining;
    reset_ = std::max(reset_, reset);
    auto seen = std::chrono::ceil<std::chrono::seconds>(*a.reset);
    if (limit_ && (!window_ || seen > *window_)) window_ = seen;
  }
  std::optional<milliseconds> wait;
  std::string asked;
  if (a.status == 429 || (a.status == 503 && a.retry_after)) {
    wait = a.retry_after ? *a.retry_after : a.reset ? *a.reset : fallback;
    asked = reason;
    if (limit_ && a.retry_after) {
      auto s = std::chrono::ceil<std::chrono::seconds>(*a.retry_after);
      if (!window_ || s > *window_) window_ = s;
    }
  } else if (remaining_ && *remaining_ <= 0 && reset_ > now) {
    wait = std::chrono::ceil<milliseconds>(reset_ - now);
  }
  if (!wait || *wait <= milliseconds(0)) return std::nullopt;
  const bool begins = held_until_ <= now;
  held_until_ = std::max(held_until_, now + *wait);
  if (!begins) return std::nullopt;
  return Hold{*wait, asked, limit_, window_};
}

}  // namespace vellumark::fetch
