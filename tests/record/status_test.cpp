#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "record/record.h"
#include "repo_fixture.h"

namespace vellumark::record {
namespace {

using S = Entry::State;

const char* name(S s) {
  switch (s) {
    case S::unchanged: return "unchanged";
    case S::added: return "added";
    case S::modified: return "modified";
    case S::deleted: return "deleted";
    case S::untracked: return "untracked";
  }
  return "?";
}

/// One line per entry: "path staged worktree".
std::string show(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) out += e.path + " " + name(e.staged) + " " + name(e.worktree) + "\n";
  return out;
}

TEST_F(RepoTest, StatusListsEveryDifferenceAndLeavesOutWhatGitLeavesOut) {
  base();
  sh("echo m > a.txt"                                    // modified, not staged
     " && echo n > c.txt && git add c.txt"               // added
     " && echo n > c.txt"                                // ... and unchanged since
     " && git rm -q --cached b.txt"                      // deleted from the index, still there
     " && mkdir -p d && echo u > d/u.txt"                // untracked in a subdirectory
     " && echo s > secret.txt && mkfifo pipe"            // ignored; special
     " && echo '*.local' > .git/info/exclude && echo l > x.local"
     " && mkdir -p e/.git && echo g > e/.git/g");        // inside a .git directory
  open();
  Result<std::vector<Entry>> status = rec_->status();
  ASSERT_TRUE(status) << status.failure().text();
  EXPECT_EQ(show(*status),
            "a.txt unchanged modified\n"
            "b.txt deleted untracked\n"
            "c.txt added unchanged\n"
            "d/u.txt untracked untracked\n");
}

TEST_F(RepoTest, StatusOfACleanTreeIsEmpty) {
  base();
  open();
  Result<std::vector<Entry>> status = rec_->status();
  ASSERT_TRUE(status) << status.failure().text();
  EXPECT_TRUE(status->empty());
}

// In a run over unchanged pads, each task rewrites its pad file before its
// status: the pad is hashed once then, every other file comes from the ids
// kept since the first task.
TEST_F(RepoTest, HashingStaysLinearOverARunOfUnchangedPads) {
  const int pads = 60;
  for (int i = 0; i < pads; ++i) put(numbered("p", i, ".txt"), numbered("pad ", i, "\n"));
  sh("git add . && git commit -qm pads");
  open();
  const size_t files = pads + 3;  // a.txt, b.txt and .gitignore as well
  for (int i = 0; i < pads; ++i) {
    std::string pad = numbered("p", i, ".txt");
    put(pad, numbered("pad ", i, "\n"));
    EXPECT_EQ(outcome(rec_->record(pad, "https://pads.invalid/" + pad)),
              "No changes recorded for https://pads.invalid/" + pad);
  }
  EXPECT_EQ(rec_->hashed(), files + (pads - 1));
}

// Filters follow the attributes as they stand at each status, whether a
// ".gitattributes" file appears in the working tree or only in the index
// (attributes missing from the working tree are read from there).
TEST_F(RepoTest, StatusFollowsAttributesThatAppearDuringARun) {
  base();
  open();
  auto status = [this] {
    Result<std::vector<Entry>> got = rec_->status();
    return got ? show(*got) : got.failure().text();
  };
  put("b.txt", "the second pad\r\n");
  EXPECT_EQ(status(), "b.txt unchanged modified\n");  // no filter: the CR counts
  put("b.txt", "the second pad\r\n");                // hashed again, still no filter
  EXPECT_EQ(status(), "b.txt unchanged modified\n");
  sh("git update-index --add --cacheinfo 100644,$(echo '* text' | git hash-object -w --stdin),.gitattributes");
  put("b.txt", "the second pad\r\n");
  EXPECT_EQ(status(), ".gitattributes added deleted\n");  // the line end is normalised
  sh("git rm -q --cached .gitattributes");
  put("b.txt", "the second pad\r\n");
  EXPECT_EQ(status(), "b.txt unchanged modified\n");
  put(".gitattributes", "b.txt text\n");
  EXPECT_EQ(status(), ".gitattributes untracked untracked\n");
}

// Line ends converted by a filter source other than a ".gitattributes" file
// in the tree, set up before the run or during it: b.txt, committed with LF
// and rewritten with CRLF, is clean once the source is there.
struct FilterSource {
  const char* what;
  const char* before;  // run before the Recorder is made
  const char* during;  // run between two statuses
};

class LineEnds : public RepoTest, public ::testing::WithParamInterface<FilterSource> {};

TEST_P(LineEnds, FollowTheFilterSourcesOutsideTheTree) {
  base();
  sh(GetParam().before);
  open();
  auto status = [this] {
    put("b.txt", "the second pad\r\n");
    Result<std::vector<Entry>> got = rec_->status();
    return got ? show(*got) : got.failure().text();
  };
  bool late = std::string(GetParam().during) != ":";
  EXPECT_EQ(status(), late ? "b.txt unchanged modified\n" : "");
  sh(GetParam().during);
  EXPECT_EQ(status(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Status, LineEnds,
    ::testing::Values(FilterSource{"autocrlf_true", "git config core.autocrlf true", ":"},
                      FilterSource{"autocrlf_input", "git config core.autocrlf input", ":"},
                      FilterSource{"info_attributes", ":", "echo '* text' > .git/info/attributes"},
                      FilterSource{"attributes_file", "git config core.attributesFile \"$PWD/../attributes\"",
                                   "echo 'b.txt text' > ../attributes"}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(RepoTest, FileChangedWithinTheTickOfItsMeasurementIsHashedAgain) {
  base();
  open(long_ago);  // every change time lies at or after every measurement
  ASSERT_FALSE(rec_->record("a.txt", "https://pads.invalid/p/a"));
  ASSERT_FALSE(rec_->record("a.txt", "https://pads.invalid/p/a"));
  EXPECT_EQ(rec_->hashed(), 2u * 3u);
}

// Another task truncates and rewrites its pad file while the status reads it:
// the file counts as its bytes stand, and the status never fails.
TEST_F(RepoTest, FileRewrittenWhileHashedNeverFailsTheStatus) {
  base();
  open(long_ago);  // hash on every status
  std::atomic<bool> stop = false;
  std::string path = top_ + "/b.txt";
  std::thread writer([&] {
    const std::string big(200000, 'x');
    for (int n = 0; !stop; ++n) {
      int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) continue;
      const std::string& content = n % 2 ? big : std::string("short\n");
      EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      ::close(fd);
    }
  });
  for (int i = 0; i < 200; ++i) {
    Result<std::vector<Entry>> status = rec_->status();
    ASSERT_TRUE(status) << status.failure().text();
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace vellumark::record
