/*
 * Cuts an authority from its right end, first at the last "@", then at a last ":" that begins a
 * port; the parts point into the caller's text, which must outlive them.
 */
#include "base/authority.h"

namespace vellumark {

bool valid_optional_port(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != ':') return false;
  for (char c : s.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Authority split_authority(std::string_view authority) {
  Authority a;
  a.hostport = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    a.userinfo = authority.substr(0, at);
    a.hostport = authority.substr(at + 1);
    if (size_t colon = a.userinfo->find(':'); colon != std::string_view::npos)
      a.password = a.userinfo->substr(colon + 1);
  }
  std::string_view h = a.hostport;
  // The port follows the last ":", unless that lies inside "[...]".
  size_t colon = h.rfind(':');
  // The bracket test matters when "]" is missing: "[::1" would otherwise give port 1, as npos
  // exceeds any colon's position.
  bool has_port = colon != std::string_view::npos && valid_optional_port(h.substr(colon)) &&
                  !(h[0] == '[' && h.rfind(']') > colon);
  if (has_port) a.port = h.substr(colon + 1);
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    a.hostname = h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    // Without a valid port the colon stays, so "host:abc" is the whole name.
    a.hostname = has_port ? h.substr(0, colon) : h;
  }
  return a;
}

}  // namespace vellumark
