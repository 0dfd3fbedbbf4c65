#pragma once
// What the client trusts over TLS, and what it remembers of servers that
// failed verification.
//
// Verification is always on: peer and host name. The roots come from the
// system's bundle unless SSL_CERT_FILE or SSL_CERT_DIR name others. A root
// file is parsed once per run and its store kept by the multi handle for
// every later handshake; a hashed directory is read certificate by
// certificate, as verification asks for them. libcurl keeps no store when
// a directory is set, so with both set the file is parsed for every new
// connection.

#include <curl/curl.h>

#include <string>
#include <unordered_map>

#include "fetch/client.h"
#include "fetch/url.h"

namespace vellumark::fetch {

/// Sets h to verify the server against roots, with the CA store cached by
/// the multi handle for the whole run.
void trust(CURL* h, const Roots& roots);

/// The servers whose certificates failed verification in this run, with the
/// reason. A failed verification does not change within a run, so every
/// later request to that server fails the same way without a handshake.
/// Only verification failures are kept: a reset or a time-out is no verdict
/// on the server.
class Untrusted {
 public:
  /// What a verdict is about: the server of url, reached through proxy ("" for
  /// none).
  static std::string key(const Url& url, const std::string& proxy);

  void remember(const std::string& key, const std::string& reason);
  /// The reason a request to key failed verification, or null.
  const std::string* reason(const std::string& key) const;

 private:
  std::unordered_map<std::string, std::string> reasons_;
};

}  // namespace vellumark::fetch
