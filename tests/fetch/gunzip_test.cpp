/*
 * Checks a streaming gzip decoder against streams that are whole, cut short, joined or damaged.
 * The table's rows are each decoded at three piece sizes by a helper that collects output until
 * the first failure, and the result must be the same however the input was split.
 */
#include "fetch/gunzip.h"

#include <gtest/gtest.h>

#include "server.h"

namespace vellumark::fetch {
namespace {

std::string text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  return s.substr(0, n);
}

struct Decoded {
  std::string out;
  std::string failure;
  bool complete = false;
};

// Feeds data in pieces of step bytes.
Decoded decode(std::string_view data, size_t step) {
  Gunzip z;
  Decoded d;
  // Empty data never reaches feed(), so the "nothing" row checks complete() on a fresh Gunzip.
  for (size_t i = 0; i < data.size() && d.failure.empty(); i += step) {
    Result<void> r = z.feed(data.substr(i, step), [&](std::string_view s) {
      d.out += s;
      return true;
    });
    if (!r) d.failure = r.failure().text();
  }
  d.complete = z.complete();
  return d;
}

TEST(Gunzip, TellsAWholeStreamFromOneCutShort) {
  const std::string big = text(200000);
  std::string crc = testing::gzip(big);
  // The gzip trailer is four bytes of CRC-32, then four of length, so size minus 8 is the first
  // CRC byte; flipping one bit spoils the checksum but leaves the compressed data intact.
  crc[crc.size() - 8] ^= 1;
  const struct {
    std::string name, data, out, failure;
    bool complete;
  } cases[] = {
      {"whole", testing::gzip(big), big, "", true},
      {"nothing", "", "", "", true},
      {"cut", testing::gzip(big, true), big, "", false},
      {"header only", testing::gzip(big).substr(0, 10), "", "", false},
      {"no trailer", testing::gzip(big).substr(0, testing::gzip(big).size() - 8), big, "", false},
      {"members", testing::gzip("one\n") + testing::gzip("two\n"), "one\ntwo\n", "", true},
      {"bad crc", crc, big, "Error while processing content unencoding: incorrect data check",
       true},
      {"garbage after", testing::gzip("one\n") + "garbage", "one\n",
       "Error while processing content unencoding: incorrect header check", false},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t(1), size_t(1000), c.data.size() + 1}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(step));
      Decoded d = decode(c.data, step);
      EXPECT_EQ(d.out.size(), c.out.size());
      EXPECT_TRUE(d.out == c.out);
      EXPECT_EQ(d.failure, c.failure);
      // In rows that expect a failure, the complete value is not compared.
      if (c.failure.empty()) {
        EXPECT_EQ(d.complete, c.complete);
      }
    }
  }
}

}  // namespace
}  // namespace vellumark::fetch
