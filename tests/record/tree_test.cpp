/*
 * Checks edits made to a git tree held as raw bytes against git's own commands. The random test
 * mirrors its sets and removes in a map and hashes the tree's bytes as it goes; at the end one git
 * mktree run builds the same trees from the map's entries, and the two lists of ids must match.
 * Another test reads back a tree git wrote and compares bytes, id and entries. The last needs no
 * repository: it parses a tree built by hand and passes names, modes and bytes that must be
 * refused.
 */
#include "record/tree.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "oids.h"
#include "repo_fixture.h"

namespace vellumark::record {
namespace {

// Hashes the bytes under a tree object header, as git does, without storing an object.
git_oid tree_id(const std::string& bytes) {
  git_oid id;
  EXPECT_EQ(git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_TREE), 0);
  return id;
}

/// old with edit applied from next: what a delta built from the edit gives.
std::string apply(const std::string& old, const std::string& next, const TreeEdit& e) {
  // The inserted bytes are read from next at the same offset, since both strings agree before it:
  // "abcd" to "aXYd" with at 1, removed 2, inserted 2 gives "a" + "XY" + "d".
  return old.substr(0, e.at) + next.substr(e.at, e.inserted) + old.substr(e.at + e.removed);
}

class FlatTreeTest : public RepoTest {};

// Random sets and removes around a directory "a", whose name sorts as "a/":
// after every step the tree's id is the one git mktree gives for the same
// entries, and the edit it reported turns the old bytes into the new.
TEST_F(FlatTreeTest, EveryEditGivesTheTreeGitBuilds) {
  const std::string root = line("mkdir a && echo x > a/x.txt && echo y > a.b && git add a a.b && git write-tree");
  const std::string dir = line("git rev-parse " + root + ":a");
  open();
  Result<FlatTree> read = FlatTree::read(tree_.repo.get(), oid(root));
  ASSERT_TRUE(read) << read.failure().text();
  FlatTree tree = std::move(read).value();

  // Neighbours on both sides of "a/": '!', '-' and '.' sort below '/', while '0' and 'b' sort
  // above it. The name starting with byte 0xc3 comes last only if bytes compare as unsigned.
  const std::vector<std::string> names = {"a",  "a.b", "a-", "a!",   "a0",         "ab",
                                          "b",  "B",   "a.", "a.b.c", "\xc3\xa9t\xc3\xa9", std::string(200, 'n')};
  const uint32_t modes[] = {0100644, 0100755, 0120000};
  // The directory "a" is left out of this model, hence the + 1 when sizes are compared.
  std::map<std::string, std::pair<uint32_t, std::string>> files = {
      {"a.b", {0100644, line("git rev-parse " + root + ":a.b")}}};
  std::mt19937 random(13);
  std::string batch;  // git mktree --batch input: one tree per step
  std::vector<std::string> ids;
  for (int step = 0; step < 300; ++step) {
    const std::string& name = names[random() % names.size()];
    const std::string before = tree.bytes();
    std::optional<TreeEdit> edit;
    if (random() % 4 == 0) {
      edit = tree.remove(name);
      // "a" never enters files, so removing it must report no edit.
      EXPECT_EQ(edit.has_value(), files.erase(name) == 1) << name;
    } else {
      git_oid id;
      for (auto& b : id.id) b = static_cast<unsigned char>(random() % 3);  // few ids, so some sets change nothing
      const uint32_t mode = modes[random() % 3];
      Result<std::optional<TreeEdit>> set = tree.set(name, mode, id);
      if (name == "a") {
        EXPECT_FALSE(set) << "a directory of that name";
        // Skips the batch and the ids alike, so both still describe the same steps.
        continue;
      }
      ASSERT_TRUE(set) << set.failure().text();
      auto old = files.find(name);
      // Must be worked out before files[name] is overwritten. Setting an identical entry is a
      // success holding no edit, not a failure.
      const bool same = old != files.end() && old->second == std::make_pair(mode, hex(id));
      EXPECT_EQ(set->has_value(), !same) << name;
      files[name] = {mode, hex(id)};
      edit = *set;
    }
    if (edit) {
      EXPECT_EQ(apply(before, tree.bytes(), *edit), tree.bytes()) << "step " << step;
    } else {
      EXPECT_EQ(before, tree.bytes()) << "step " << step;
    }
    std::optional<TreeEntry> found = tree.find(name);
    if (name == "a") {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->mode, 040000u);
    } else if (auto f = files.find(name); f != files.end()) {
      ASSERT_TRUE(found) << name;
      EXPECT_EQ(found->mode, f->second.first);
      EXPECT_EQ(hex(found->id), f->second.second);
    } else {
      EXPECT_FALSE(found) << name;
    }
    EXPECT_EQ(tree.size(), files.size() + 1);
    // The directory's place in the input does not matter, because git mktree sorts the entries
    // itself.
    batch += "040000 tree " + dir + "\ta\n";
    for (const auto& [n, f] : files) {
      std::ostringstream mode;
      mode << std::oct << f.first;
      batch += mode.str() + " blob " + f.second + "\t" + n + "\n";
    }
    // An empty line ends one tree in batch mode.
    batch += "\n";
    ids.push_back(hex(tree_id(tree.bytes())));
  }
  put("trees.txt", batch);
  std::string expected;
  for (const std::string& id : ids) expected += id + "\n";
  // --missing is needed because the random ids name no stored objects.
  EXPECT_EQ(sh("git mktree --missing --batch < trees.txt"), expected);
}

// A tree git wrote, with a directory, an executable and a link, reads back
// as the very bytes git stored.
TEST_F(FlatTreeTest, ReadGivesTheBytesGitStored) {
  const std::string root = line(
      "mkdir d && echo x > d/x && echo y > run && chmod +x run && ln -s a.txt link && "
      "git add d run link a.txt && git write-tree");
  open();
  Result<FlatTree> tree = FlatTree::read(tree_.repo.get(), oid(root));
  ASSERT_TRUE(tree) << tree.failure().text();
  EXPECT_EQ(tree->bytes(), sh("git cat-file tree " + root));
  EXPECT_EQ(hex(tree_id(tree->bytes())), root);
  std::string listed;
  for (const char* name : {"a.txt", "d", "link", "run"}) {
    std::optional<TreeEntry> e = tree->find(name);
    ASSERT_TRUE(e) << name;
    std::ostringstream row;
    // Git stores a directory's mode as 40000, but ls-tree prints 040000, so the mode is padded to
    // six digits.
    row << std::oct << std::setw(6) << std::setfill('0') << e->mode << " " << hex(e->id) << "\t" << name << "\n";
    listed += row.str();
  }
  EXPECT_EQ(listed, sh("git ls-tree " + root + " | sed 's/ blob / /; s/ tree / /'"));
  EXPECT_FALSE(FlatTree::read(tree_.repo.get(), tree->find("a.txt")->id)) << "a blob is not a tree";
}

TEST(FlatTree, RefusesWhatIsNotAPlainFileEntry) {
  git_oid id{};
  id.id[0] = 1;
  // The explicit length 8 keeps the NUL after the name; the 20 bytes that follow are the entry's
  // id.
  Result<FlatTree> parsed = FlatTree::parse(std::string("40000 d\0", 8) + std::string(20, '\1'));
  ASSERT_TRUE(parsed);
  FlatTree tree = std::move(parsed).value();
  const std::string before = tree.bytes();
  struct Case {
    std::string name;
    uint32_t mode;
  } cases[] = {{"", 0100644},   {"x/y", 0100644}, {".", 0100644},      {"..", 0100644},
               {".git", 0100644}, {".GiT", 0100644}, {std::string("x\0y", 3), 0100644},
               {"x", 040000},   {"x", 0160000},  {"x", 0100664},      {"d", 0100644}};
  for (const Case& c : cases) {
    EXPECT_FALSE(tree.set(c.name, c.mode, id)) << c.name << " " << c.mode;
    // A refused set must leave the bytes as they were, so one tree serves all the cases.
    EXPECT_EQ(tree.bytes(), before);
  }
  EXPECT_FALSE(tree.remove("d")) << "a directory stays";
  for (const char* bad : {"100644 a", "x a\0", "100644 \0", "100644 a\0short"}) {
    // The + 1 takes in the NUL that ends the name: "100644 a" is passed as nine bytes, with no id
    // after them.
    EXPECT_FALSE(FlatTree::parse(std::string(bad, std::char_traits<char>::length(bad) + 1))) << bad;
  }
}

}  // namespace
}  // namespace vellumark::record
