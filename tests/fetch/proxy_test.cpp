#include "fetch/proxy.h"

#include <gtest/gtest.h>

namespace vellumark::fetch {
namespace {

struct MatchCase {
  std::string no_proxy;
  std::string host;
  std::string port;
  bool direct;
};

TEST(NoProxy, MatchesEntriesAsDocumented) {
  const MatchCase cases[] = {
      {"*", "anything.example", "80", true},
      {" , ,", "pads.example", "80", false},
      {"pads.example", "pads.example", "443", true},
      {"pads.example", "a.pads.example", "80", true},
      {"pads.example", "otherpads.example", "80", false},
      {"PADS.Example ", "pads.example", "80", true},
      {".pads.example", "pads.example", "80", false},
      {".pads.example", "a.pads.example", "80", true},
      {"*.pads.example", "pads.example", "80", false},
      {"*.pads.example", "b.a.pads.example", "80", true},
      {"pads.example:8080", "pads.example", "8080", true},
      {"pads.example:8080", "pads.example", "80", false},
      {"pads.example:443", "pads.example", "443", true},
      {"10.1.2.3", "10.1.2.3", "80", true},
      {"10.1.2.3", "10.1.2.4", "80", false},
      {"10.1.2.3:81", "10.1.2.3", "80", false},
      {"10.1.2.3:81", "10.1.2.3", "81", true},
      {"10.0.0.0/8", "10.200.3.4", "9999", true},
      {"10.0.0.0/8", "11.0.0.1", "80", false},
      {"192.168.1.0/25", "192.168.1.127", "80", true},
      {"192.168.1.0/25", "192.168.1.128", "80", false},
      {"2001:db8::/32", "2001:db8:1::5", "443", true},
      {"2001:db8::/32", "2001:db9::5", "443", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", "80", true},
      {"[2001:db8::1]:8443", "2001:db8::1", "8443", true},
      {"[2001:db8::1]:8443", "2001:db8::1", "443", false},
      {"2001:db8::1", "2001:db8::1", "443", true},
      // Names are not resolved, and an address entry is no name.
      {"10.1.2.3", "pads.example", "80", false},
      {"a.example, b.example", "x.b.example", "80", true},
      {":80", "pads.example", "80", false},
  };
  for (const MatchCase& c : cases) {
    NoProxy rules(c.no_proxy);
    EXPECT_EQ(rules.matches(c.host, c.port), c.direct)
        << '"' << c.no_proxy << "\" for " << c.host << ":" << c.port;
  }
}

TEST(ProxyUrl, ReadsValuesWithoutAKnownSchemeAsHttp) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://proxy.example", "http://proxy.example:80"},
      {"https://u:p@proxy.example/", "https://u:p@proxy.example:443"},
      {"socks5://proxy.example", "socks5h://proxy.example:1080"},
      {"%zz", ""},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(proxy_url(value), want) << value;
}

struct ChooseCase {
  std::string url;
  std::string want;  // the proxy, "" for none, or the failure's text
};

TEST(Proxies, ChoosesPerRequest) {
  ProxyEnvironment env;
  env.http_proxy = "http-proxy.example:1";
  env.https_proxy = "https://tls-proxy.example:2";
  env.no_proxy = "direct.example";
  const ChooseCase with_both[] = {
      {"http://pads.example/p", "http://http-proxy.example:1"},
      {"https://pads.example/p", "https://tls-proxy.example:2"},
      {"http://localhost:8080/p", ""},
      {"http://127.0.0.9/p", ""},
      {"https://[::1]/p", ""},
      {"https://direct.example/p", ""},
      {"https://a.direct.example/p", ""},
  };
  Proxies proxies(env);
  for (const ChooseCase& c : with_both) {
    Result<std::string> got = proxies.choose(*parse_url(c.url));
    EXPECT_EQ(got ? *got : got.failure().text(), c.want) << c.url;
  }

  // An http proxy is never used for https, and the CGI refusal applies to
  // http requests only, whatever NO_PROXY says.
  ProxyEnvironment cgi;
  cgi.http_proxy = "http://http-proxy.example";
  cgi.no_proxy = "*";
  cgi.cgi = true;
  Proxies refusing(cgi);
  EXPECT_EQ(*refusing.choose(*parse_url("https://pads.example/p")), "");
  Result<std::string> refused = refusing.choose(*parse_url("http://localhost/p"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(
      refused.failure().text().rfind("refusing to use HTTP_PROXY value in CGI environment", 0), 0u);
}

}  // namespace
}  // namespace vellumark::fetch
