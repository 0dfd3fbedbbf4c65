#include "fetch/tls.h"

#include <cstdlib>

namespace vellumark::fetch {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Roots Roots::from_environment() { return Roots{env("SSL_CERT_FILE"), env("SSL_CERT_DIR")}; }

void trust(CURL* h, const Roots& roots) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl keeps the store it built from a root file for the connections
  // that follow, but never when a root directory is set too, and Debian's
  // libcurl sets /etc/ssl/certs by default. Without it the system's bundle
  // would be parsed again for every handshake (about 37 ms of CPU each).
  if (roots.file.empty() && roots.dir.empty()) {
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else {
    curl_easy_setopt(h, CURLOPT_CAINFO, roots.file.empty() ? nullptr : roots.file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, roots.dir.empty() ? nullptr : roots.dir.c_str());
  }
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, -1L);  // for the whole run
}

std::string Untrusted::key(const Url& url, const std::string& proxy) {
  return url.scheme + "://" + url.hostname() + ":" + url.port_or_default() + " " + proxy;
}

void Untrusted::remember(const std::string& key, const std::string& reason) {
  reasons_.emplace(key, reason);
}

const std::string* Untrusted::reason(const std::string& key) const {
  auto it = reasons_.find(key);
  return it == reasons_.end() ? nullptr : &it->second;
}

}  // namespace vellumark::fetch
