#include "base/quote.h"

#include <cstdio>
#include <utf8proc.h>

namespace vellumark {

int32_t decode_utf8(std::string_view text, size_t& size) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size = 1;
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return b0;
  // Lead byte: number of continuation bytes and the range the first of them
  // must lie in, which excludes overlong forms, surrogates and values past
  // U+10FFFF.
  int more;
  unsigned char lo = 0x80, hi = 0xBF;
  int32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    more = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    more = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    more = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  if (text.size() < static_cast<size_t>(more) + 1) return -1;
  for (int i = 1; i <= more; ++i) {
    unsigned char b = byte(static_cast<size_t>(i));
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -1;
    c = (c << 6) | (b & 0x3F);
  }
  size = static_cast<size_t>(more) + 1;
  return c;
}

bool printable(int32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  char buf[16];
  while (!text.empty()) {
    size_t size;
    int32_t c = decode_utf8(text, size);
    if (c < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[0]));
      out += buf;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x80 && c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && printable(c)) {
      out.append(text.substr(0, size));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
          } else if (c < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
          }
          out += buf;
      }
    }
    text.remove_prefix(size);
  }
  out += '"';
  return out;
}

}  // namespace vellumark
