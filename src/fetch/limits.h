#pragma once
// The client's own limits on a request, beyond libcurl's on resolving and
// connecting: the TLS handshake of a new connection (Settings::
// handshake_limit), which libcurl does not time apart from the connect, and
// a transfer that receives nothing (Settings::stall_limit).
//
// The callbacks set here note when a request is on its way and when its
// handshake began; the transfer loop asks passed_limit() of every request
// in flight about once a second.

#include <curl/curl.h>

#include <optional>
#include <string>

#include "fetch/exchange.h"
#include "fetch/client.h"

namespace vellumark::fetch {

/// Sets h, the easy handle of f's current request, to keep the request's
/// times in f.ex, and starts its clock.
void time_request(CURL* h, Fetch& f);

/// The limit of settings that the request of ex has passed at now, as the
/// reason it fails with, or none.
std::optional<std::string> passed_limit(const Exchange& ex, Clock::time_point now,
                                        const Settings& settings);

}  // namespace vellumark::fetch
