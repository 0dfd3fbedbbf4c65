#include "intake/intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace vellumark::intake {
namespace {

namespace fs = std::filesystem;

struct Lines {
  std::vector<std::string> lines;
  LineReader::Next last;
};

// Reads all lines of input through a pipe fed by a writer thread.
Lines read_all(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    write_all(fds[1], input);
    close(fds[1]);
  });
  Lines out;
  LineReader reader(fds[0]);
  std::string line;
  while ((out.last = reader.next(line)) == LineReader::Next::line) out.lines.push_back(line);
  close(fds[0]);  // the writer may still be blocked on a line past the limit
  writer.join();
  return out;
}

TEST(LineReader, SplitsLinesAsBytes) {
  using N = LineReader::Next;
  const std::string max(line_limit, 'a');
  const struct {
    std::string input;
    std::vector<std::string> want;
    N last;
  } cases[] = {
      {"", {}, N::end},
      {"a\n", {"a"}, N::end},
      {"a\nb", {"a", "b"}, N::end},
      {"a\r\nb\r", {"a", "b"}, N::end},
      {"a\r\r\n", {"a\r"}, N::end},
      {"a\rb\n", {"a\rb"}, N::end},
      {"\n\n", {"", ""}, N::end},
      {"\r\n", {""}, N::end},
      {"\r", {""}, N::end},
      {std::string("x\0y\xff\n", 5), {std::string("x\0y\xff", 4)}, N::end},
      {max + "\n" + "b\n", {max, "b"}, N::end},
      {max, {max}, N::end},
      {"a\n" + max + "a\nnot read\n", {"a"}, N::too_long},
      {"a\n" + max + "\r\nnot read\n", {"a"}, N::too_long},
      {"a\n" + max + "a", {"a"}, N::too_long},
      {"a\n" + max + "\r", {"a"}, N::too_long},
  };
  for (const auto& c : cases) {
    Lines got = read_all(c.input);
    EXPECT_EQ(got.lines, c.want) << c.input.size() << " bytes: " << c.input.substr(0, 20);
    EXPECT_EQ(got.last, c.last) << c.input.size() << " bytes: " << c.input.substr(0, 20);
  }
}

TEST(LineReader, HandsOnALineWithoutWaitingForMoreInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_TRUE(write_all(fds[1], "first\nsec"));
  LineReader reader(fds[0]);
  std::string line;
  ASSERT_EQ(reader.next(line), LineReader::Next::line);  // would block forever if it waited
  EXPECT_EQ(line, "first");
  ASSERT_TRUE(write_all(fds[1], "ond\n"));
  ASSERT_EQ(reader.next(line), LineReader::Next::line);
  EXPECT_EQ(line, "second");
  close(fds[1]);
  EXPECT_EQ(reader.next(line), LineReader::Next::end);
  close(fds[0]);
}

TEST(LineReader, UnreadableInputYieldsNoLine) {
  int fd = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  LineReader reader(fd);
  std::string line;
  EXPECT_EQ(reader.next(line), LineReader::Next::end);
  close(fd);
}

class Clean : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vellumark-clean-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
  }
  void TearDown() override { fs::remove_all(top_); }
  void touch(const std::string& name) { std::ofstream(top_ + "/" + name) << "x"; }
  bool exists(const std::string& name) {
    return fs::exists(fs::symlink_status(top_ + "/" + name));
  }
  std::string top_;
};

using State = record::Entry::State;

TEST_F(Clean, RemovesUntrackedFilesAndLinksOfTheTopOnly) {
  touch("new.txt");
  touch("kept.txt");
  touch("target");
  fs::create_symlink("target", top_ + "/link");
  fs::create_directory(top_ + "/sub");
  touch("sub/inner.txt");
  fs::create_directory(top_ + "/.git");
  const std::vector<record::Entry> status = {
      {"new.txt", State::untracked, State::untracked},
      {"link", State::untracked, State::untracked},
      {"kept.txt", State::unchanged, State::modified},
      {"sub/inner.txt", State::untracked, State::untracked},
      {"sub", State::untracked, State::untracked},
      {".git", State::untracked, State::untracked},
  };
  ASSERT_TRUE(clean(top_, status).ok());
  EXPECT_FALSE(exists("new.txt"));
  EXPECT_FALSE(exists("link"));
  EXPECT_TRUE(exists("target"));  // a link goes, never what it points to
  EXPECT_TRUE(exists("kept.txt"));
  EXPECT_TRUE(exists("sub/inner.txt"));
  EXPECT_TRUE(exists(".git"));
}

}  // namespace
}  // namespace vellumark::intake
