// The status kept between tasks (from change notifications and what the
// previous task left) must always equal a fresh status: random changes to a
// working tree, inside and outside the pad files, each followed by both.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "record/record.h"
#include "repo_fixture.h"

namespace vellumark::record {
namespace {

namespace fs = std::filesystem;

std::string show(const Result<std::vector<Entry>>& status) {
  if (!status) return "failed: " + status.failure().text();
  std::string out;
  for (const Entry& e : *status) {
    out += e.path + " " + std::to_string(static_cast<int>(e.staged)) + " " +
           std::to_string(static_cast<int>(e.worktree)) + "\n";
  }
  return out;
}

class Tracking : public RepoTest {
 protected:
  /// The status of a Recorder made just now, over a repository handle of
  /// its own: nothing carried over from earlier tasks.
  std::string fresh() {
    Worktree other;
    EXPECT_EQ(git_repository_open_ext(other.repo.out(), (top_ + "/.git").c_str(),
                                      GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE, nullptr),
              0);
    EXPECT_EQ(git_repository_set_workdir(other.repo.get(), top_.c_str(), 0), 0);
    other.top = top_;
    Recorder recorder(other);
    return show(recorder.status());
  }

  std::string pick(const std::vector<std::string>& from) { return from[rng_() % from.size()]; }

  /// Below the top, .git left out: every file (not directory), and every
  /// directory (not a link to one) with a trailing "/".
  void walk(std::vector<std::string>& files, std::vector<std::string>& dirs) {
    for (auto it = fs::recursive_directory_iterator(top_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      std::string path = fs::relative(it->path(), top_).string();
      if (!it->is_directory()) {
        files.push_back(path);
      } else if (!it->is_symlink()) {
        dirs.push_back(path + "/");
      }
    }
  }

  /// One random change; returns what it did, for the failure message.
  std::string change(int step) {
    std::vector<std::string> have, where;
    walk(have, where);
    where.push_back("");
    std::string name = pick({"f0.txt", "f1.txt", "f2.txt", "x.log", "p0.txt", "p1.txt"});
    std::string dir = pick(where);
    std::string some = have.empty() ? dir + name : pick(have);
    std::error_code ec;
    switch (rng_() % 14) {
      case 0: put(dir + name, "new " + std::to_string(step) + "\n"); return "new " + dir + name;
      case 1: put(some, "edited " + std::to_string(step) + "\n"); return "edit " + some;
      case 2: {
        std::string same = sh("cat '" + some + "' 2>/dev/null || true");
        put(some, same);
        return "same bytes " + some;
      }
      case 3: fs::remove(top_ + "/" + some, ec); return "delete " + some;
      case 4: {
        std::string sub = dir + pick({"n1", "n2", "e"}) + std::to_string(step % 3);
        fs::create_directories(top_ + "/" + sub, ec);
        put(sub + "/" + name, "in a new directory\n");
        return "new directory " + sub;
      }
      case 5: fs::rename(top_ + "/" + some, top_ + "/" + dir + name, ec); return "rename " + some + " " + dir + name;
      case 6: {
        std::string rule = pick({"*.log\n", "d1/\n", "f1*\n", "n2*/\n", ""});
        put(dir + ".gitignore", rule);
        return "ignore " + dir + rule;
      }
      case 7: {
        struct stat st;
        if (::lstat((top_ + "/" + some).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          ::chmod((top_ + "/" + some).c_str(), st.st_mode ^ S_IXUSR);
        }
        return "chmod " + some;
      }
      case 8: sh("git add -A . 2>/dev/null || true"); return "git add -A";
      case 9: {
        if (dir.empty()) return "nothing";
        std::string to = pick({"m1/", "m2/"});
        fs::rename(top_ + "/" + dir, top_ + "/" + to, ec);
        return "rename directory " + dir + " " + to;
      }
      case 10: ::symlink(some.c_str(), (top_ + "/" + dir + "l" + std::to_string(step % 2)).c_str()); return "link";
      case 11: {
        if (dir.empty()) return "nothing";
        fs::remove_all(top_ + "/" + dir, ec);
        return "remove directory " + dir;
      }
      case 12: put(".git/info/exclude", pick({"*.log\n", "p1.txt\n", ""})); return "exclude";
      default: sh("git commit -qm user 2>/dev/null || true"); return "git commit";
    }
  }

  std::mt19937 rng_{20261222};
};

TEST_F(Tracking, KeptStatusEqualsAFreshOneAfterEveryChange) {
  sh("mkdir -p d1/e d2 && echo one > d1/a.txt && echo two > d1/e/b.txt && echo three > d2/c.txt");
  base("a.txt b.txt .gitignore d1 d2");
  open(coarse_now);
  ASSERT_EQ(show(rec_->status()), fresh());
  for (int step = 0; step < 300; ++step) {
    std::string did = change(step);
    ASSERT_EQ(show(rec_->status()), fresh()) << "step " << step << ": " << did;
    if (step % 4 == 0) {
      // A task: the tool's own write of a pad file, then its recording.
      std::string pad = numbered("p", step % 3, ".txt");
      put(pad, numbered("pad version ", step % 5, "\n"));
      bool clean = fresh().empty();
      Result<git_oid> r = rec_->record(pad, "https://pads.invalid/" + pad);
      if (clean) {
        EXPECT_EQ(outcome(r), "No changes recorded for https://pads.invalid/" + pad) << "step " << step;
      } else {
        EXPECT_TRUE(r) << "step " << step << ": " << outcome(r);
      }
      ASSERT_EQ(show(rec_->status()), fresh()) << "step " << step << " after recording " << pad;
    }
  }
  sh("git fsck --strict --no-progress");
}

// Filters follow ".gitattributes" files that appear, change and go away
// between statuses, in the working tree or only in the index, with change
// notifications and without them (where every status walks the tree). The
// files the attributes apply to are not touched meanwhile: what was measured
// of them before must not be taken as it stands.
class Attributes : public Tracking, public ::testing::WithParamInterface<bool> {
 protected:
  /// Makes the Recorder; without notifications, with no descriptor left for
  /// an inotify instance while it is made.
  void open_recorder(bool notified) {
    open(coarse_now);
    if (notified) return;
    rec_.reset();
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int next = ::dup(0);
    ASSERT_GE(next, 0);
    ::close(next);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(next);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    rec_ = std::make_unique<Recorder>(tree_, coarse_now);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
};

TEST_P(Attributes, FiltersFollowAttributesFiles) {
  sh("mkdir d && printf 'in d\\r\\n' > d/x.txt");
  base("a.txt b.txt .gitignore d");
  open_recorder(GetParam());
  put("b.txt", "the second pad\r\n");
  const char* steps[] = {
      "true",
      "echo '* text' > .gitattributes",
      "echo 'b.txt -text' > .gitattributes",
      "echo '*.txt text' > d/.gitattributes",
      "rm .gitattributes",
      "git add d/.gitattributes && rm d/.gitattributes",
      "git rm -q --cached d/.gitattributes",
      "git update-index --add --cacheinfo 100644,$(echo '* text' | git hash-object -w --stdin),.gitattributes",
  };
  for (const char* step : steps) {
    sh(step);
    ASSERT_EQ(show(rec_->status()), fresh()) << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Tracking, Attributes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Notified" : "Walked"; });

// More notifications than the kernel queues: the ones after the overflow are
// lost, and the status walks the whole tree again instead of trusting them.
TEST_F(Tracking, QueueOverflowFallsBackToAFullWalk) {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  long events = 0;
  if (!(limit >> events) || events > 1'000'000) GTEST_SKIP() << "no inotify queue limit to exceed";
  base();
  open(coarse_now);
  ASSERT_EQ(show(rec_->status()), "");
  {
    std::ofstream one(top_ + "/one.tmp"), two(top_ + "/two.tmp");  // untracked
    for (long i = 0; i <= events; ++i) {  // alternating, so the kernel cannot merge them
      (i % 2 ? one : two) << 'x' << std::flush;
    }
  }
  put("b.txt", "changed after the overflow\n");
  EXPECT_EQ(show(rec_->status()), fresh());
  EXPECT_NE(show(rec_->status()).find("b.txt"), std::string::npos);
}

}  // namespace
}  // namespace vellumark::record
