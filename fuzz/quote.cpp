// Quoting round-trips and writes no raw control or invalid byte.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/quote.h"

using namespace vellumark;

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  abort();  // only lower-case digits are written
}

// Appends c as one to four bytes, six bits to each byte after the first: 0xE9 becomes 0xC3 0xA9.
void put_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads quoted text back by rules of its own, strictly: missing outer quotes, a bare inner quote
// or an unknown escape aborts, so an escape newly written by quote() must be added here too.
std::string unquote(const std::string& q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') abort();
  std::string out;
  for (size_t i = 1; i + 1 < q.size();) {
    char c = q[i];
    if (c == '"') abort();
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    char e = q[i + 1];
    i += 2;
    // Takes exactly n digits and moves i past them, "41" giving 4 * 16 + 1 = 65; at() throws if
    // the text ends early, which also stops the fuzzer.
    auto digits = [&](size_t n) {
      uint32_t v = 0;
      for (size_t k = 0; k < n; ++k) v = v * 16 + static_cast<uint32_t>(hex(q.at(i++)));
      return v;
    };
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': out += static_cast<char>(digits(2)); break;
      case 'u': put_utf8(out, digits(4)); break;
      case 'U': put_utf8(out, digits(8)); break;
      default: abort();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string q = quote(in);
  if (unquote(q) != in) abort();
  // The quoted text is valid UTF-8 of printable characters only.
  std::string_view rest(q);
  while (!rest.empty()) {
    size_t n;
    int32_t c = decode_utf8(rest, n);
    // From 0x20 to 0x7e a character passes without asking printable(), which decides only from
    // 0x80 up.
    if (c < 0 || c < 0x20 || c == 0x7f || (c >= 0x80 && !printable(c))) abort();
    rest.remove_prefix(n);
  }
  return 0;
}
