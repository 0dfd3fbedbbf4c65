// NO_PROXY matching never crashes, "*" exempts everything, and a value that
// names a host exempts it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "fetch/proxy.h"

using namespace vellumark::fetch;
using vellumark::lower;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string value = in.substr(0, nul);
  std::string host = nul == std::string::npos ? "pads.example" : lower(in.substr(nul + 1));
  NoProxy list(value);
  (void)list.matches(host, "443");
  if (!NoProxy("*").matches(host, "80")) abort();
  // A plain host name added to any list is exempt.
  if (!host.empty() && host[0] != '.' &&
      host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string::npos) {
    if (!NoProxy(value + "," + host).matches(host, "443")) abort();
  }
  return 0;
}
