#include "base/quote.h"

#include <gtest/gtest.h>

namespace vellumark {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesAsDocumented) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"/home/ann/pads", R"("/home/ann/pads")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac", "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},          // emoji: a symbol
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                  // U+FFFD itself is printable
      {"\xc2\xa0", R"("\u00a0")"},                           // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                       // format character
      {"\xee\x80\x80", R"("\ue000")"},                       // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},               // format, beyond the BMP
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},               // unassigned
      {"\xff", R"("\xff")"},                                 // never valid
      {"a\xc3", R"("a\xc3")"},                               // truncated sequence
      {"\xc0\x80", R"("\xc0\x80")"},                         // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                 // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},         // past U+10FFFF
      {"\xe6\x97x", R"("\xe6\x97x")"},                       // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace vellumark
