#include "base/failure.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace vellumark {
namespace {

TEST(Failure, TextChainsCausesAfterColons) {
  Failure inner("open /x/a.txt", Failure("permission denied"));
  Failure outer("Failed to write pad to file at a.txt", inner);
  EXPECT_EQ(outer.text(), "Failed to write pad to file at a.txt: open /x/a.txt: permission denied");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "open /x/a.txt");
  EXPECT_EQ(Failure("No changes recorded for x").text(), "No changes recorded for x");
}

TEST(Failure, SystemFailureUsesLowerCaseReason) {
  EXPECT_EQ(system_failure("stat", "/a/.git", ENOTDIR).text(), "stat /a/.git: not a directory");
  EXPECT_EQ(reason(ENOENT), "no such file or directory");
}

TEST(Result, HoldsValueOrFailure) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Failure("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.failure().text(), "nope");
  Result<void> done;
  EXPECT_TRUE(done.ok());
  Result<void> failed = Failure("x");
  EXPECT_EQ(failed.failure().text(), "x");
}

}  // namespace
}  // namespace vellumark
