// Writing one commit per pad into packs, as batches do: how long the objects
// take, and how large the packs are.
//
//   pack_bench N [BATCH]
//
// makes a temporary bare repository, then one commit per pad for N pads
// (a 4 KiB blob, the flat root tree with that one entry inserted, stored as
// a delta against the tree before, and the commit), BATCH commits (300 by
// default) to a pack. Then a second pass changes every tenth pad the same
// way. Prints, per pass, the seconds spent appending objects, the seconds
// spent finishing the packs (libgit2's indexer, moves), and the bytes the
// packs take.

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/git.h"
#include "record/pack.h"
#include "record/tree.h"

using namespace vellumark;
using vellumark::git::hex;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string pad(int i, int version) {
  std::string line = "pad " + std::to_string(i) + " version " + std::to_string(version) + ": ";
  std::string out;
  while (out.size() < 4096) out += line + "the minutes of a meeting that went on and on\n";
  return out;
}

struct Pass {
  double append = 0;
  double finish = 0;
};

/// Records pads first, first + step, ... below n, version version.
bool pass(git_repository* repo, record::FlatTree& tree, git_oid& tree_id, git_oid& parent, int n, int step,
          int version, int batch, Pass& out) {
  std::unique_ptr<record::Pack> pack;
  for (int i = 0; i < n; i += step) {
    auto t0 = Clock::now();
    if (!pack) pack = std::make_unique<record::Pack>(repo, false);
    Result<git_oid> blob = pack->add(GIT_OBJECT_BLOB, pad(i, version));
    if (!blob) return false;
    Result<std::optional<record::TreeEdit>> edit = tree.set("p" + std::to_string(i) + ".txt", 0100644, *blob);
    if (!edit || !*edit) return false;
    Result<git_oid> next = pack->add_tree(tree.bytes(), tree_id, **edit);
    if (!next) return false;
    tree_id = *next;
    std::string commit = "tree " + hex(tree_id) + "\n";
    if (!git_oid_is_zero(&parent)) commit += "parent " + hex(parent) + "\n";
    commit += "author Vellumark <vellumark@localhost> 1700000000 +0000\n"
              "committer Vellumark <vellumark@localhost> 1700000000 +0000\n\nUpdated p" +
              std::to_string(i) + ".txt\n";
    Result<git_oid> made = pack->add(GIT_OBJECT_COMMIT, commit);
    if (!made) return false;
    parent = *made;
    auto t1 = Clock::now();
    out.append += seconds(t1 - t0);
    if (pack->count() >= static_cast<size_t>(3 * batch) || i + step >= n) {
      Result<void> done = pack->finish();
      if (!done) {
        std::fprintf(stderr, "finish: %s\n", done.failure().text().c_str());
        return false;
      }
      pack.reset();
      out.finish += seconds(Clock::now() - t1);
    }
  }
  return true;
}

long long pack_bytes(const std::string& dir) {
  std::string command = "du -sb " + dir + "/objects/pack | cut -f1";
  FILE* p = popen(command.c_str(), "r");
  long long n = 0;
  if (p != nullptr) {
    if (std::fscanf(p, "%lld", &n) != 1) n = 0;
    pclose(p);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pack_bench N [BATCH]\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const int batch = argc > 2 ? std::atoi(argv[2]) : 300;
  char tmpl[] = "/tmp/vellumark-pack-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  git::init();
  git::Repository repo;
  if (git_repository_init(repo.out(), dir.c_str(), 1) < 0) {
    std::fprintf(stderr, "init: %s\n", git::last_failure().text().c_str());
    return 1;
  }
  record::FlatTree tree;
  git_oid tree_id{};
  git_oid parent{};
  std::printf("%-12s %8s %10s %10s %12s\n", "pass", "commits", "append s", "finish s", "pack bytes");
  long long before = 0;
  for (int version = 0; version < 2; ++version) {
    Pass p;
    const int step = version == 0 ? 1 : 10;
    if (!pass(repo.get(), tree, tree_id, parent, n, step, version, batch, p)) {
      std::fprintf(stderr, "pass failed\n");
      return 1;
    }
    const long long bytes = pack_bytes(dir);
    std::printf("%-12s %8d %10.2f %10.2f %12lld\n", version == 0 ? "first" : "10% changed", (n + step - 1) / step,
                p.append, p.finish, bytes - before);
    before = bytes;
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
