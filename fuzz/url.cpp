// URL reading: what libcurl is given holds no byte it would refuse or
// rewrite, a redacted URL never shows its password, no text a fetch logs
// about a URL shows its password whether the URL parses or not, and
// resolving a Location never crashes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/redact.h"
#include "fetch/url.h"
#include "secret.h"

using namespace vellumark;

namespace {

void check_target(const fetch::Url& url) {
  // No control byte, space or DEL ever reaches libcurl; non-ASCII bytes
  // only in the host, whose name libcurl converts itself.
  const std::string target = url.target();
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) abort();
  }
  size_t host_end = target.find('/', target.find("//") + 2);
  for (size_t i = host_end == std::string::npos ? target.size() : host_end; i < target.size(); ++i) {
    if (static_cast<unsigned char>(target[i]) >= 0x80) abort();
  }
}

// Every text a fetch builds from a pad URL with a password: the pad URL as
// shown, the cause of a URL that does not parse, the request's URL, a
// Location that does not parse or where it leads.
void check_secret(const fuzzing::SecretUrl& s) {
  auto check = [&](const std::string& text) {
    if (fuzzing::shows_secret(text, s.password)) abort();
  };
  check(display(s.url));
  Result<fetch::Url> url = fetch::parse_url(fetch::export_url(s.url));
  if (!url) return check(url.failure().text());
  check(fetch::shown(*url));
  if (Result<void> ok = fetch::check_request(*url); !ok) check(ok.failure().text());
  if (s.location.empty()) return;
  Result<fetch::Url> next = fetch::resolve_location(*url, s.location);
  check(next ? fetch::shown(*next) : next.failure().text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // Input: a URL, then optionally a NUL and a Location to resolve against it.
  if (fuzzing::SecretUrl s = fuzzing::secret_url(in); s.usable) check_secret(s);
  size_t nul = in.find('\0');
  std::string raw = in.substr(0, nul);
  Result<fetch::Url> url = fetch::parse_url(raw);
  if (!url) return 0;
  check_target(*url);
  const std::optional<std::string>& user = url->user;
  if (user) {
    size_t colon = user->find(':');
    std::string shown = fetch::shown(*url);
    if (colon != std::string::npos && shown.find(user->substr(0, colon) + ":***@") == std::string::npos) abort();
  }
  // A password made of bytes that cannot occur elsewhere in the authority is
  // never visible after redaction.
  std::string secret = "p4ss\x01word";
  std::string with_user = url->scheme + "://ann:" + secret + "@" + url->host + url->path;
  if (redact(with_user).find(secret) != std::string::npos) abort();
  if (nul != std::string::npos) {
    Result<fetch::Url> next = fetch::resolve_location(*url, std::string_view(in).substr(nul + 1));
    if (next) check_target(*next);
  }
  return 0;
}
