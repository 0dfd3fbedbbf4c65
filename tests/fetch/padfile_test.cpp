#include "fetch/padfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/log.h"

namespace vellumark::fetch {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class PadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vellumark-padfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    top = root + "/top";
    fs::create_directories(top + "/sub");
    fs::create_directories(top + "/.git");
  }
  void TearDown() override { fs::remove_all(root); }

  std::string root, top;
};

struct LinkCase {
  std::string name;     // the pad file name
  std::string failure;  // the cause after "open TOP/NAME: ", or "" when it opens
  std::string written;  // the file that receives the text, from root; "" when none
};

TEST_F(PadFileTest, FollowsLinksOnlyToFilesInsideTheTree) {
  put(root + "/outside", "outside");
  put(top + "/target", "old");
  put(top + "/sub/deep", "old");
  put(top + "/.git/config", "config");
  put(top + "/linked", "old");
  fs::create_hard_link(top + "/linked", top + "/linked-too");
  fs::create_hard_link(root + "/outside", top + "/hard.txt");
  fs::create_directory(top + "/dir.txt");
  ASSERT_EQ(::mkfifo((top + "/fifo.txt").c_str(), 0644), 0);
  fs::create_symlink("target", top + "/inside.txt");
  fs::create_symlink("sub/deep", top + "/deep.txt");
  fs::create_symlink("inside.txt", top + "/chain.txt");
  fs::create_symlink(top + "/target", top + "/absolute.txt");
  fs::create_symlink("../outside", top + "/outside.txt");
  fs::create_symlink(root + "/outside", top + "/absolute-outside.txt");
  fs::create_symlink("../top/sub/../../outside", top + "/winding.txt");
  fs::create_symlink("missing", top + "/dangling.txt");
  fs::create_symlink(root + "/missing", top + "/dangling-outside.txt");
  fs::create_symlink(".git/config", top + "/git.txt");
  fs::create_symlink(".", top + "/dot.txt");
  fs::create_symlink("linked", top + "/to-linked.txt");
  const std::string outside = "is a symbolic link leading outside the working tree";
  const LinkCase cases[] = {
      {"new.txt", "", "top/new.txt"},
      {"inside.txt", "", "top/target"},
      {"deep.txt", "", "top/sub/deep"},
      {"chain.txt", "", "top/target"},
      {"absolute.txt", "", "top/target"},
      {"outside.txt", outside, ""},
      {"absolute-outside.txt", outside, ""},
      {"winding.txt", outside, ""},
      {"dangling.txt", outside, ""},
      {"dangling-outside.txt", outside, ""},
      {"git.txt", outside, ""},
      {"dot.txt", "is a directory", ""},
      {"hard.txt", "has 2 links", ""},
      {"to-linked.txt", "has 2 links", ""},
      {"dir.txt", "is a directory", ""},
      {"fifo.txt", "is not a regular file", ""},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd;
    Result<void> ok = open_pad_file(top, c.name, fd);
    if (c.failure.empty()) {
      ASSERT_TRUE(ok) << ok.failure().text();
      EXPECT_TRUE(write_all(fd.get(), "text of " + c.name));
      fd.close();
      EXPECT_EQ(read(root + "/" + c.written), "text of " + c.name);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.failure().text(), "open " + top + "/" + c.name + ": " + c.failure);
      EXPECT_LT(fd.get(), 0);
    }
  }
  EXPECT_EQ(read(root + "/outside"), "outside");
  EXPECT_EQ(read(top + "/.git/config"), "config");
  EXPECT_EQ(read(top + "/linked"), "old");
  EXPECT_FALSE(fs::exists(top + "/missing"));
  EXPECT_FALSE(fs::exists(root + "/missing"));
}

TEST_F(PadFileTest, CreatesWith0666LessTheUmaskAndKeepsExistingModes) {
  mode_t old = ::umask(027);
  put(top + "/kept.txt", "old text");
  ASSERT_EQ(::chmod((top + "/kept.txt").c_str(), 0604), 0);
  Fd a, b;
  ASSERT_TRUE(open_pad_file(top, "new.txt", a));
  ASSERT_TRUE(open_pad_file(top, "kept.txt", b));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((top + "/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((top + "/kept.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
}  // namespace vellumark::fetch
