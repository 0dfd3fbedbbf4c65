#include "base/redact.h"

#include <gtest/gtest.h>

namespace vellumark {
namespace {

TEST(Redact, HidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://ann:secret@pads.example/p/x", "https://ann:***@pads.example/p/x"},
      {"https://ann:@pads.example/p/x", "https://ann:***@pads.example/p/x"},
      {"https://ann@pads.example/p/x", "https://ann@pads.example/p/x"},
      {"https://a:b:c@d@pads.example/p", "https://a:***@pads.example/p"},
      {"https://pads.example/p/a:b@c", "https://pads.example/p/a:b@c"},
      {"https://pads.example/p?u=a:b@c", "https://pads.example/p?u=a:b@c"},
      {"http://u:p@h", "http://u:***@h"},
      {"//ann:secret@pads.example/p", "//ann:***@pads.example/p"},
      // Typed raw into a password, "?", "#" and "@" stay hidden with it.
      {"https://ann:pa?ss@pads.example/p", "https://ann:***@pads.example/p"},
      {"https://ann:pa#s@s@pads.example", "https://ann:***@pads.example"},
      {"no url at all", "no url at all"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(redact(in), want) << in;
}

TEST(Display, EscapesControlBytesAndHidesThePassword) {
  EXPECT_EQ(display("https://ann:pw@h/p/x"), "https://ann:***@h/p/x");
  EXPECT_EQ(display(std::string("http://h/p/\0x\r\x1b[2K\x7f\t", 20)), "http://h/p/\\x00x\\x0d\\x1b[2K\\x7f\\x09");
  EXPECT_EQ(display("http://h/p/caf\xc3\xa9\\"), "http://h/p/caf\xc3\xa9\\");
}

}  // namespace
}  // namespace vellumark
