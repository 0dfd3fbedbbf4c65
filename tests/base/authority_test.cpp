#include "base/authority.h"

#include <gtest/gtest.h>

namespace vellumark {
namespace {

TEST(Authority, SplitsUserinfoAtTheLastAtAndThePortAfterTheHost) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> userinfo, password;
    std::string_view hostport, hostname, port;
  };
  const Case cases[] = {
      {"h", {}, {}, "h", "h", ""},
      {"h:8080", {}, {}, "h:8080", "h", "8080"},
      {"h:", {}, {}, "h:", "h", ""},
      {"h:x", {}, {}, "h:x", "h:x", ""},
      {"ann@h", "ann", {}, "h", "h", ""},
      {"ann:@h", "ann:", "", "h", "h", ""},
      {"a:b:c@d@h:1", "a:b:c@d", "b:c@d", "h:1", "h", "1"},
      {"[::1]", {}, {}, "[::1]", "::1", ""},
      {"[::1]:443", {}, {}, "[::1]:443", "::1", "443"},
      {"u:p@[fe80::1%25en0]:80", "u:p", "p", "[fe80::1%25en0]:80", "fe80::1%25en0", "80"},
      {"", {}, {}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Authority a = split_authority(c.in);
    EXPECT_EQ(a.userinfo, c.userinfo);
    EXPECT_EQ(a.password, c.password);
    EXPECT_EQ(a.hostport, c.hostport);
    EXPECT_EQ(a.hostname, c.hostname);
    EXPECT_EQ(a.port, c.port);
  }
}

}  // namespace
}  // namespace vellumark
