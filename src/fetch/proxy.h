#pragma once
// The proxy for each request, chosen by the client itself from the proxy
// variables, so that libcurl never applies rules of its own.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "fetch/url.h"

namespace vellumark::fetch {

/// The proxy variables as the process found them.
struct ProxyEnvironment {
  std::string http_proxy;   ///< HTTP_PROXY, else http_proxy
  std::string https_proxy;  ///< HTTPS_PROXY, else https_proxy
  std::string no_proxy;     ///< NO_PROXY, else no_proxy
  bool cgi = false;         ///< REQUEST_METHOD set and not empty

  /// Reads the variables from the environment.
  static ProxyEnvironment read();
};

/// An IP address; IPv4 ones (also when written IPv4-mapped) kept as four bytes.
struct Ip {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};

  /// Parses a dotted IPv4 or an IPv6 address; false for anything else.
  static bool parse(std::string_view text, Ip& ip);
};

/// The hosts a NO_PROXY value exempts from proxying.
class NoProxy {
 public:
  explicit NoProxy(std::string_view value);

  /// Whether the value exempts a request to host (lower-case, no brackets)
  /// on port (the default port filled in).
  bool matches(std::string_view host, std::string_view port) const;

 private:
  struct Address {
    Ip ip;
    std::string port;  ///< "" for every port
  };
  struct Range {
    Ip net;
    int bits = 0;
  };
  struct Domain {
    std::string suffix;  ///< with its leading "."
    std::string port;
    bool itself = false;  ///< also the name without the leading "."
  };
  bool all_ = false;
  std::vector<Address> addresses_;
  std::vector<Range> ranges_;
  std::vector<Domain> domains_;
};

/// The proxy settings of the run, read once at the first fetch.
class Proxies {
 public:
  explicit Proxies(const ProxyEnvironment& env);

  /// The proxy for a request to url, as libcurl's proxy option takes it, or
  /// "" for a direct connection; a failure is the CGI refusal.
  Result<std::string> choose(const Url& url) const;

 private:
  std::string http_;
  std::string https_;
  NoProxy no_proxy_;
  bool cgi_;
};

/// A proxy variable's value read as a proxy URL for libcurl, "" when it
/// names no usable proxy (unset, or no valid URL even with "http://").
std::string proxy_url(std::string_view value);

}  // namespace vellumark::fetch
