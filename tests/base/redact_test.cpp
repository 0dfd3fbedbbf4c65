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
      {"no url at all", "no url at all"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(redact(in), want) << in;
}

}  // namespace
}  // namespace vellumark
