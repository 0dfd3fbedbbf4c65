#include "fetch/limits.h"

#include <cstring>

namespace vellumark::fetch {

namespace {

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
//
// libcurl's own times do not show a handshake in progress: it records
// CURLINFO_CONNECT_TIME_T and CURLINFO_APPCONNECT_TIME_T together, once
// the whole connection, TLS included, is up or has failed (7.88), so both
// read 0 for as long as a server leaves the handshake unanswered. And
// without verbose output a plain HTTP answer is only OpenSSL's "wrong
// version number".
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* p) {
  auto& f = *static_cast<Fetch*>(p);
  if (f.ex.sent) return 0;
  if (type == CURLINFO_SSL_DATA_OUT && !f.ex.handshake) f.ex.handshake = Clock::now();
  if (type == CURLINFO_SSL_DATA_IN && size >= 5 && std::memcmp(data, "HTTP/", 5) == 0)
    f.ex.plain_http = true;
  return 0;
}

}  // namespace

void time_request(CURL* h, Fetch& f) {
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &f);
  if (f.ex.tls) {
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &f);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }
  f.ex.activity = Clock::now();
}

std::optional<std::string> passed_limit(const Exchange& ex, Clock::time_point now,
                                        const Settings& settings) {
  if (!ex.sent) {
    // Connecting: libcurl limits resolving and connecting; the TLS
    // handshake, which it does not time apart, is limited here.
    if (ex.handshake && now - *ex.handshake >= settings.handshake_limit) return "TLS handshake timeout";
  } else if (now - ex.activity >= settings.stall_limit) {
    return "no data received for " + std::to_string(settings.stall_limit.count()) + " seconds";
  }
  return std::nullopt;
}

}  // namespace vellumark::fetch
