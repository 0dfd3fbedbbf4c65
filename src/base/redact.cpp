#include "base/redact.h"

#include <cstdio>

#include "base/authority.h"

namespace vellumark {

std::optional<std::pair<size_t, size_t>> password_span(std::string_view url) {
  // The authority follows "scheme://", or "//" at the start of a URL
  // without a scheme.
  size_t start;
  if (url.substr(0, 2) == "//") {
    start = 2;
  } else if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    start = sep + 3;
  } else {
    return std::nullopt;
  }
  // A URL parser ends the authority at "?" and "#" too; here they may stand
  // in a password typed without escapes, and showing a little less of an odd
  // URL is better than showing its password.
  size_t end = url.find('/', start);
  if (end == std::string_view::npos) end = url.size();
  std::optional<std::string_view> password = split_authority(url.substr(start, end - start)).password;
  if (!password) return std::nullopt;
  size_t first = static_cast<size_t>(password->data() - url.data());
  return std::make_pair(first, first + password->size());
}

std::string redact(std::string_view url) {
  std::optional<std::pair<size_t, size_t>> span = password_span(url);
  if (!span) return std::string(url);
  std::string out(url.substr(0, span->first));
  out += "***";
  out += url.substr(span->second);
  return out;
}

std::string display(std::string_view url) {
  std::string shown = redact(url);
  std::string out;
  out.reserve(shown.size());
  for (char c : shown) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vellumark
