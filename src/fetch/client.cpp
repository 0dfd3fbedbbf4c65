// The transfer loop: one libcurl multi handle driven by one thread, behind
// the Client of fetch.h.
//
// A fetch's lifecycle: start() puts it in the inbox and wakes the loop; the
// loop moves it to the queue, and from there, in start order, into the
// window of fetches handed to libcurl. Each request of the fetch (redirect
// hops are new requests) is one easy handle, set up by request.h; what its
// response means response.h decides as it arrives. When a transfer ends the
// pad file is closed and the fetch either follows a redirect with a new
// request or leaves the window, and its done callback runs.

#include <curl/curl.h>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/path.h"
#include "fetch/causes.h"
#include "fetch/exchange.h"
#include "fetch/fetch.h"
#include "fetch/proxy.h"
#include "fetch/request.h"
#include "fetch/response.h"
#include "fetch/timers.h"
#include "fetch/tls.h"
#include "fetch/url.h"

namespace vellumark::fetch {

namespace {

struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Multi = std::unique_ptr<CURLM, MultiFree>;

}  // namespace

struct Client::Loop {
  explicit Loop(Settings s);
  ~Loop();
  void run();
  void begin(Fetch& f);
  void request(Fetch& f, Url url, const std::string& referer_text);
  void ended(Fetch& f, CURLcode rc);
  void finish(Fetch& f, Outcome outcome);
  void check_limits();
  void distrust(Fetch& f, const std::string& reason);

  Settings settings;
  Multi multi;
  std::mutex mu;
  std::list<Fetch> inbox;  // guarded by mu
  bool stopping = false;   // guarded by mu
  std::list<Fetch> queue;
  std::list<Fetch> active;
  std::optional<Proxies> proxies;
  Untrusted untrusted;
  Clock::time_point checked;
  std::thread thread;
};

Client::Loop::Loop(Settings s) : settings(std::move(s)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi.reset(curl_multi_init());
  // At most 64 connections, and fewer when the run has few descriptors:
  // beyond them socket() fails.
  const size_t transfers = DescriptorShares::now().transfers;
  const long connections = static_cast<long>(std::min<size_t>(transfers, 64));
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, std::min(100L, connections));
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Each fetch of the window may hold a pad file open, over one shared
  // HTTP/2 connection too.
  settings.window = static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(settings.window, 1)), transfers));
  if (settings.window < 1) settings.window = 1;
  // The whole window fits on one HTTP/2 connection, so that an HTTP/2
  // server's fetches share one (when it allows as many streams). libcurl
  // opens a second one only when the first is full, and then, PIPEWAIT or
  // not, one more for every request that comes while the second is being
  // set up.
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(settings.window));
  thread = std::thread([this] { run(); });
}

Client::Loop::~Loop() {
  {
    std::lock_guard<std::mutex> hold(mu);
    stopping = true;
  }
  curl_multi_wakeup(multi.get());
  thread.join();
  multi.reset();
  curl_global_cleanup();
}

void Client::Loop::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(mu);
      queue.splice(queue.end(), inbox);
      if (stopping && queue.empty() && active.empty()) return;
    }
    while (active.size() < static_cast<size_t>(settings.window) && !queue.empty()) {
      active.splice(active.end(), queue, queue.begin());
      Fetch& f = active.back();
      f.self = std::prev(active.end());
      begin(f);
    }
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURLcode rc = m->data.result;
      Fetch* f = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &f);
      ended(*f, rc);
    }
    check_limits();
    // Fetches that ended made room in the window: fill it before waiting.
    bool room = !queue.empty() && active.size() < static_cast<size_t>(settings.window);
    curl_multi_poll(multi.get(), nullptr, 0, room ? 0 : 1000, nullptr);
  }
}

void Client::Loop::begin(Fetch& f) {
  if (!proxies) proxies.emplace(ProxyEnvironment::read());
  if (!settings.roots) settings.roots = Roots::from_environment();
  f.padpath = join(f.top, f.padfile);
  Result<Url> url = parse_url(export_url(f.padurl));
  if (!url) return finish(f, fetch_failure(url.failure()));
  request(f, std::move(*url), "");
}

void Client::Loop::request(Fetch& f, Url url, const std::string& referer_text) {
  f.ex = Exchange();
  f.ex.url = std::move(url);

  if (Result<void> ok = check_request(f.ex.url); !ok)
    return finish(f, fetch_failure(get_failure(f.ex.url, ok.failure().text())));
  Result<std::string> proxy = proxies->choose(f.ex.url);
  if (!proxy) return finish(f, fetch_failure(get_failure(f.ex.url, proxy.failure().text())));
  f.ex.server = Untrusted::key(f.ex.url, *proxy);
  if (const std::string* reason = untrusted.reason(f.ex.server))
    return finish(f, fetch_failure(get_failure(f.ex.url, *reason)));
  ++f.requests;

  if (!set_up(f, *proxy, referer_text, *settings.roots) ||
      curl_multi_add_handle(multi.get(), f.ex.easy.get()) != CURLM_OK)
    return finish(f, fetch_failure(get_failure(f.ex.url, "out of memory")));
}

void Client::Loop::ended(Fetch& f, CURLcode rc) {
  curl_multi_remove_handle(multi.get(), f.ex.easy.get());
  if (int err = f.out.close(); err != 0 && !f.write_failure)
    f.write_failure = system_failure("close", f.padpath, err);
  switch (f.ex.stage) {
    case Stage::follow: {
      std::string referer_text = referer(f.ex.url, *f.ex.next);
      Url next = std::move(*f.ex.next);
      return request(f, std::move(next), referer_text);
    }
    case Stage::refuse:
      return finish(f, std::move(*f.ex.outcome));
    case Stage::pad:
      return finish(f, pad_outcome(f, rc));
    case Stage::waiting:
      break;
  }
  std::string reason = unanswered(f.ex, rc);
  if (rc == CURLE_PEER_FAILED_VERIFICATION && !f.ex.timeout) distrust(f, reason);
  finish(f, fetch_failure(get_failure(f.ex.url, std::move(reason))));
}

// The server of f failed verification: so do the fetches waiting for a
// connection to it, and every later one, with the same reason.
void Client::Loop::distrust(Fetch& f, const std::string& reason) {
  untrusted.remember(f.ex.server, reason);
  for (auto it = active.begin(); it != active.end();) {
    Fetch& g = *it++;
    if (&g == &f || !g.ex.easy || g.ex.sent || g.ex.server != f.ex.server) continue;
    curl_multi_remove_handle(multi.get(), g.ex.easy.get());
    finish(g, fetch_failure(get_failure(g.ex.url, reason)));
  }
}

void Client::Loop::finish(Fetch& f, Outcome outcome) {
  Done done = std::move(f.done);
  active.erase(f.self);
  done(std::move(outcome));
}

void Client::Loop::check_limits() {
  Clock::time_point now = Clock::now();
  if (now - checked < std::chrono::seconds(1)) return;
  checked = now;
  for (auto it = active.begin(); it != active.end();) {
    Fetch& f = *it++;
    if (!f.ex.easy) continue;
    if (std::optional<std::string> timeout = passed_limit(f.ex, now, settings)) {
      f.ex.timeout = std::move(timeout);
      ended(f, CURLE_OPERATION_TIMEDOUT);
    }
  }
}

Client::Client() : Client(Settings()) {}

Client::Client(Settings settings) : loop_(std::make_unique<Loop>(std::move(settings))) {}

Client::~Client() = default;

void Client::start(std::string padurl, std::string padfile, std::string top, Done done) {
  {
    std::lock_guard<std::mutex> hold(loop_->mu);
    Fetch& f = loop_->inbox.emplace_back();
    f.padurl = std::move(padurl);
    f.padfile = std::move(padfile);
    f.top = std::move(top);
    f.done = std::move(done);
  }
  curl_multi_wakeup(loop_->multi.get());
}

}  // namespace vellumark::fetch
