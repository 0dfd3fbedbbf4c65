#include "base/path.h"

#include <gtest/gtest.h>

namespace vellumark {
namespace {

TEST(Path, NormalizesByTextAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/a//b///c/", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"/a/b/../../../c", "/c"},
      {"/a/...", "/a/..."},
      {"/a/.b", "/a/.b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalize(in), want) << in;
}

TEST(Path, AbsoluteAppendsRelativeToBase) {
  EXPECT_EQ(absolute("pads/../pads/", "/home/ann"), "/home/ann/pads");
  EXPECT_EQ(absolute("", "/home/ann"), "/home/ann");
  EXPECT_EQ(absolute("/srv//x/", "/home/ann"), "/srv/x");
  EXPECT_EQ(absolute("..", "/"), "/");
}

TEST(Path, JoinPutsNameInDirectory) {
  EXPECT_EQ(join("/srv/pads", "minutes.txt"), "/srv/pads/minutes.txt");
  EXPECT_EQ(join("/", "minutes.txt"), "/minutes.txt");
  EXPECT_EQ(join("/srv", "...txt"), "/srv/...txt");
}

}  // namespace
}  // namespace vellumark
