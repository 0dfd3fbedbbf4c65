// The HTTP client: one libcurl multi handle driven by one thread.
//
// A fetch's lifecycle: start() puts it in the inbox; the loop moves it to the
// queue, and from there, in start order, into the window of fetches handed to
// libcurl. Each request of the fetch (redirect hops are new requests) is one
// easy handle. When a response's header fields are complete the fetch decides
// what the response means: a redirect to follow, an outcome that needs no
// body, or pad content. Pad content is decoded here when it is gzip-coded;
// its first minimum_pad_size bytes are held in memory, so that a shorter
// body, which is skipped, leaves the pad file as it was. Once that many have
// arrived the pad file is created or truncated and the body copied into it
// as it arrives. When the transfer ends the pad file is closed, the fetch
// leaves the window and its done callback runs.

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/redact.h"
#include "base/text.h"
#include "fetch/fetch.h"
#include "fetch/gunzip.h"
#include "fetch/padfile.h"
#include "fetch/proxy.h"
#include "fetch/tls.h"
#include "fetch/url.h"

namespace vellumark::fetch {

namespace {

using Clock = std::chrono::steady_clock;

struct EasyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

/// A body that is not pad content is read this far, so that the connection
/// can be reused, and abandoned beyond.
constexpr size_t discard_limit = 2048;

/// The most requests one fetch makes.
constexpr int max_requests = 10;

/// What the current response means, known once its header fields are in.
enum class Stage {
  waiting,  ///< header fields not complete yet
  follow,   ///< a redirect to next
  refuse,   ///< the fetch ends with outcome; the body is not wanted
  pad,      ///< the body is pad content, held, then copied into the pad file
};

// The standard reason phrase, for a status line without one (HTTP/2 has none).
const char* status_text(long code) {
  static constexpr std::pair<long, const char*> texts[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [c, text] : texts)
    if (c == code) return text;
  return "";
}

/// One request of a fetch and its response; each redirect hop starts anew.
struct Exchange {
  Url url;
  Easy easy;
  List headers;
  List proxy_headers;  ///< for a CONNECT to the proxy
  char error[CURL_ERROR_SIZE] = {};
  bool tls = false;                            ///< a TLS handshake may precede the request
  bool sent = false;                           ///< the connection is up and the request on its way
  bool plain_http = false;                     ///< a TLS peer answered with an HTTP response
  std::string server;                          ///< Untrusted::key of the request
  std::optional<Clock::time_point> handshake;  ///< when the TLS handshake began
  Clock::time_point activity;                  ///< last byte received, or sent
  std::optional<std::string> timeout;          ///< a limit of the client ended it
  long status = 0;
  std::string reason;  ///< the status line's reason phrase
  Stage stage = Stage::waiting;
  std::optional<Url> next;
  std::optional<Outcome> outcome;
  size_t discarded = 0;
};

/// One fetch: its task's values, its current exchange, and the pad file
/// while the body is copied. Lives in the loop's lists; its address is the
/// libcurl callbacks' data.
struct Fetch {
  Exchange ex;  ///< the current request; a new one for each redirect hop
  std::string padurl;
  std::string top;
  Client::Done done;
  std::list<Fetch>::iterator self;
  std::string padfile;
  std::string padpath;
  int requests = 0;

  // The pad content: decoded when gzip-coded, held until it is long enough
  // to be recorded, then copied into the pad file.
  std::unique_ptr<Gunzip> gunzip;
  std::string held;
  Fd out;
  int64_t written = 0;
  std::optional<Failure> write_failure;

  static Outcome fetch_failure(Failure cause) { return Outcome::failed(Outcome::Kind::fetch_failed, std::move(cause)); }
  static Outcome write_failed(Failure cause) { return Outcome::failed(Outcome::Kind::write_failed, std::move(cause)); }
  static Outcome skip() { return Outcome::skipped(); }
  /// "Get %q: reason" for the current request.
  Failure get_failure(std::string reason_text) const {
    return Failure("Get " + quote(shown(ex.url)), Failure(std::move(reason_text)));
  }
  std::string error_text(CURLcode rc) const {
    std::string_view e = trim_http(ex.error);
    return e.empty() ? std::string(curl_easy_strerror(rc)) : std::string(e);
  }
};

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

namespace {

size_t on_header(char* data, size_t size, size_t n, void* p);
size_t on_body(char* data, size_t size, size_t n, void* p);

int on_prereq(void* p, char*, char*, int, int) {
  auto& f = *static_cast<Fetch*>(p);
  f.ex.sent = true;
  f.ex.activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Verbose output is on for TLS requests only, to see the handshake: when it
// begins (libcurl's connect limit would give it all the time left of 30
// seconds), and the first bytes the server sends, where "HTTP/" means it
// speaks plain HTTP.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* p) {
  auto& f = *static_cast<Fetch*>(p);
  if (f.ex.sent) return 0;
  if (type == CURLINFO_SSL_DATA_OUT && !f.ex.handshake) f.ex.handshake = Clock::now();
  if (type == CURLINFO_SSL_DATA_IN && size >= 5 && std::memcmp(data, "HTTP/", 5) == 0)
    f.ex.plain_http = true;
  return 0;
}

// Decides what a complete response means.
void decide(Fetch& f) {
  long code = f.ex.status;
  if (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) {
    std::string location;
    curl_header* h = nullptr;
    if (curl_easy_header(f.ex.easy.get(), "Location", 0, CURLH_HEADER, -1, &h) == CURLHE_OK)
      location = std::string(trim_http(h->value));
    if (!location.empty()) {
      Result<Url> next = resolve_location(f.ex.url, location);
      f.ex.stage = Stage::refuse;
      if (!next) {
        f.ex.outcome = f.fetch_failure(f.get_failure(next.failure().text()));
      } else if (f.requests >= max_requests) {
        f.ex.outcome = f.fetch_failure(
            Failure("Get " + quote(redact(location)), Failure("stopped after 10 redirects")));
      } else {
        f.ex.stage = Stage::follow;
        f.ex.next = std::move(*next);
      }
      return;
    }
    if (code <= 303) {
      f.ex.stage = Stage::refuse;
      f.ex.outcome = f.fetch_failure(
          f.get_failure(std::to_string(code) + " response missing Location header"));
      return;
    }
  }
  if (code >= 200 && code <= 299) {
    f.ex.stage = Stage::pad;
    // Only a body coded with gzip alone is decoded, by the fetch itself
    // (fetch/gunzip.h); any other stays as it came. libcurl reads this
    // option when the body arrives, so it can still be changed here.
    curl_easy_setopt(f.ex.easy.get(), CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_header* h = nullptr;
    if (curl_easy_header(f.ex.easy.get(), "Content-Encoding", 0, CURLH_HEADER, -1, &h) == CURLHE_OK &&
        h->amount == 1 && lower(trim_http(h->value)) == "gzip")
      f.gunzip = std::make_unique<Gunzip>();
    return;
  }
  // Error responses are no pad content: a removed pad is skipped, anything
  // else fails the fetch, and the pad file keeps what it had.
  f.ex.stage = Stage::refuse;
  if (code == 404 || code == 410) {
    f.ex.outcome = f.skip();
  } else {
    std::string reason = f.ex.reason.empty() ? status_text(code) : f.ex.reason;
    std::string text = "server answered " + std::to_string(code);
    if (!reason.empty()) text += " " + reason;
    f.ex.outcome = f.fetch_failure(f.get_failure(std::move(text)));
  }
}

size_t on_header(char* data, size_t size, size_t n, void* p) {
  auto& f = *static_cast<Fetch*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  f.ex.activity = Clock::now();
  if (f.ex.stage != Stage::waiting) return len;  // trailers
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 503 Service Unavailable": the reason follows the code.
    f.ex.status = 0;
    curl_easy_getinfo(f.ex.easy.get(), CURLINFO_RESPONSE_CODE, &f.ex.status);
    size_t code = line.find(' ');
    size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    f.ex.reason = reason == std::string_view::npos ? "" : std::string(trim_http(line.substr(reason + 1)));
  } else if (trim_http(line).empty() && f.ex.status >= 200) {
    decide(f);
  }
  return len;
}

// Writes pad content to the open pad file.
bool put(Fetch& f, std::string_view bytes) {
  if (!write_all(f.out.get(), bytes)) {
    f.write_failure = system_failure("write", f.padpath, errno);
    return false;
  }
  f.written += static_cast<int64_t>(bytes.size());
  return true;
}

// Takes decoded pad content: held until minimum_pad_size bytes are in, then
// the pad file is opened and everything goes into it.
bool take(Fetch& f, std::string_view bytes) {
  if (f.out.get() >= 0) return put(f, bytes);
  f.held.append(bytes);
  if (f.held.size() < static_cast<size_t>(minimum_pad_size)) return true;
  if (Result<void> opened = open_pad_file(f.top, f.padfile, f.out); !opened) {
    f.write_failure = opened.failure();
    return false;
  }
  std::string held = std::move(f.held);
  f.held = std::string();
  return put(f, held);
}

size_t on_body(char* data, size_t size, size_t n, void* p) {
  auto& f = *static_cast<Fetch*>(p);
  size_t len = size * n;
  f.ex.activity = Clock::now();
  if (f.ex.stage == Stage::pad) {
    std::string_view bytes(data, len);
    if (!f.gunzip) return take(f, bytes) ? len : CURL_WRITEFUNC_ERROR;
    Result<void> decoded = f.gunzip->feed(bytes, [&](std::string_view out) { return take(f, out); });
    if (!decoded) f.write_failure = decoded.failure();
    return f.write_failure ? CURL_WRITEFUNC_ERROR : len;
  }
  f.ex.discarded += len;
  return f.ex.discarded > discard_limit ? CURL_WRITEFUNC_ERROR : len;
}

}  // namespace

Client::Loop::Loop(Settings s) : settings(std::move(s)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi.reset(curl_multi_init());
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, 64L);
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, 100L);
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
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
  if (!url) return finish(f, f.fetch_failure(url.failure()));
  request(f, std::move(*url), "");
}

void Client::Loop::request(Fetch& f, Url url, const std::string& referer_text) {
  f.ex = Exchange();
  f.ex.url = std::move(url);

  if (Result<void> ok = check_request(f.ex.url); !ok)
    return finish(f, f.fetch_failure(f.get_failure(ok.failure().text())));
  Result<std::string> proxy = proxies->choose(f.ex.url);
  if (!proxy) return finish(f, f.fetch_failure(f.get_failure(proxy.failure().text())));
  f.ex.server = Untrusted::key(f.ex.url, *proxy);
  if (const std::string* reason = untrusted.reason(f.ex.server))
    return finish(f, f.fetch_failure(f.get_failure(*reason)));
  ++f.requests;

  f.ex.easy.reset(curl_easy_init());
  std::string target = f.ex.url.target();
  // libcurl adds "Accept" to every request and "Proxy-Connection" to those
  // for a proxy; an empty value removes a field.
  List headers(curl_slist_append(nullptr, "Accept:"));
  List proxy_headers(curl_slist_append(nullptr, "Proxy-Connection:"));
  if (headers && !proxy->empty()) curl_slist_append(headers.get(), "Proxy-Connection:");
  if (headers && !referer_text.empty())
    curl_slist_append(headers.get(), ("Referer: " + referer_text).c_str());
  if (!f.ex.easy || !headers || !proxy_headers)
    return finish(f, f.fetch_failure(f.get_failure("out of memory")));
  f.ex.headers = std::move(headers);
  f.ex.proxy_headers = std::move(proxy_headers);
  f.ex.tls = f.ex.url.scheme == "https" || proxy->rfind("https:", 0) == 0;

  CURL* h = f.ex.easy.get();
  curl_easy_setopt(h, CURLOPT_PRIVATE, &f);
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Over TLS, wait for a connection being set up when it may take this
  // request too (HTTP/2); an http request never shares one.
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, f.ex.url.scheme == "https" ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, f.ex.headers.get());
  curl_easy_setopt(h, CURLOPT_PROXYHEADER, f.ex.proxy_headers.get());
  curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "vellumark/" VELLUMARK_VERSION);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  trust(h, *settings.roots);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 32768L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, f.ex.error);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &f);
  if (f.ex.tls) {
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &f);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }
  f.ex.activity = Clock::now();
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
    return finish(f, f.fetch_failure(f.get_failure("out of memory")));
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
      if (f.write_failure) return finish(f, f.write_failed(std::move(*f.write_failure)));
      if (f.ex.timeout) return finish(f, f.write_failed(Failure(*f.ex.timeout)));
      if (rc == CURLE_PARTIAL_FILE) return finish(f, f.write_failed(Failure("unexpected EOF")));
      if (rc != CURLE_OK) return finish(f, f.write_failed(Failure(f.error_text(rc))));
      // The HTTP framing was complete, but the gzip data stops early.
      if (f.gunzip && !f.gunzip->complete())
        return finish(f, f.fetch_failure(f.get_failure("unexpected EOF")));
      if (f.written < minimum_pad_size) return finish(f, f.skip());
      return finish(f, Outcome::wrote(f.written));
    case Stage::waiting:
      break;
  }
  std::string reason;
  if (f.ex.timeout) {
    reason = *f.ex.timeout;
  } else if (f.ex.plain_http) {
    reason = "http: server gave HTTP response to HTTPS client";
  } else if (rc == CURLE_OK || rc == CURLE_GOT_NOTHING) {
    reason = "unexpected EOF";  // the connection closed before a complete response
  } else if (rc == CURLE_OUT_OF_MEMORY && f.ex.sent && trim_http(f.ex.error).empty()) {
    // libcurl refuses a response header line over its limit with this code
    // and no message; "Out of memory" would send the reader after the wrong
    // fault.
    reason = "response header line longer than " + std::to_string(CURL_MAX_HTTP_HEADER) + " bytes";
  } else {
    reason = f.error_text(rc);
    // libcurl's text for a failed connect leaves out the system's reason.
    long err = 0;
    if (rc == CURLE_COULDNT_CONNECT &&
        curl_easy_getinfo(f.ex.easy.get(), CURLINFO_OS_ERRNO, &err) == CURLE_OK && err != 0)
      reason += ": " + vellumark::reason(static_cast<int>(err));
  }
  if (rc == CURLE_PEER_FAILED_VERIFICATION && !f.ex.timeout) distrust(f, reason);
  finish(f, f.fetch_failure(f.get_failure(std::move(reason))));
}

// The server of f failed verification: so do the fetches waiting for a
// connection to it, and every later one, with the same reason.
void Client::Loop::distrust(Fetch& f, const std::string& reason) {
  untrusted.remember(f.ex.server, reason);
  for (auto it = active.begin(); it != active.end();) {
    Fetch& g = *it++;
    if (&g == &f || !g.ex.easy || g.ex.sent || g.ex.server != f.ex.server) continue;
    curl_multi_remove_handle(multi.get(), g.ex.easy.get());
    finish(g, g.fetch_failure(g.get_failure(reason)));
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
    if (!f.ex.sent) {
      // Connecting: libcurl limits resolving and connecting; the TLS
      // handshake, which it does not time apart, is limited here.
      if (f.ex.handshake && now - *f.ex.handshake >= settings.handshake_limit) {
        f.ex.timeout = "TLS handshake timeout";
        ended(f, CURLE_OPERATION_TIMEDOUT);
      }
    } else if (now - f.ex.activity >= settings.stall_limit) {
      f.ex.timeout =
          "no data received for " + std::to_string(settings.stall_limit.count()) + " seconds";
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
