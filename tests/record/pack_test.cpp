#include "record/pack.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "record/tree.h"
#include "oids.h"
#include "repo_fixture.h"

namespace vellumark::record {
namespace {

class PackTest : public RepoTest {
 protected:
  /// The depth of every delta of the one pack in objects/pack, from git
  /// verify-pack (which fails the test on any fault); a whole object has 0.
  std::map<std::string, unsigned> depths() {
    std::map<std::string, unsigned> out;
    std::istringstream rows(sh("git verify-pack -v .git/objects/pack/pack-*.idx"));
    for (std::string row; std::getline(rows, row);) {
      std::istringstream fields(row);
      std::string id, type;
      uint64_t size, packed, offset;
      unsigned depth = 0;
      if (fields >> id >> type >> size >> packed >> offset && id.size() == GIT_OID_HEXSZ) {
        fields >> depth;
        out[id] = depth;
      }
    }
    return out;
  }
};

// One batch as the recorder writes it: blobs, a tree per commit made by one
// edit of the tree before (the first edited from HEAD's tree, which is not
// in the pack), commits in a chain. With max_depth 3 the chain of deltas
// restarts from a whole tree after three deltas.
TEST_F(PackTest, BatchReadsBackAsGitWouldHaveWrittenIt) {
  base();
  open();
  git_repository* repo = tree_.repo.get();
  git::Odb odb;
  ASSERT_EQ(git_repository_odb(odb.out(), repo), 0);
  git_oid parent = oid(line("git rev-parse HEAD"));
  git_oid tree_id = oid(line("git rev-parse HEAD^{tree}"));
  ASSERT_TRUE(git_odb_exists(odb.get(), &tree_id)) << "the object database has read its packs once";
  Result<FlatTree> read = FlatTree::read(repo, tree_id);
  ASSERT_TRUE(read);
  FlatTree tree = std::move(read).value();

  struct Step {
    std::string name;
    uint32_t mode;
    const char* content;  // nullptr: removed
  } steps[] = {
      {"p0.txt", 0100644, "pad 0\n"}, {"p1.txt", 0100644, "pad 1\n"}, {"a.txt", 0100644, "changed\n"},
      {"b.txt", 0100755, "the second pad\n"}, {"link", 0120000, "a.txt"}, {"p0.txt", 0100644, nullptr},
      {std::string(300, 'L'), 0100644, "a name longer than one insert\n"}, {"p1.txt", 0100644, "pad 1\n"},
      {"p2.txt", 0100644, "pad 0\n"}, {"p1.txt", 0100644, "pad 1, again\n"}, {"a", 0100644, ""},
      {"p3.txt", 0100644, "pad 3\n"}, {"p4.txt", 0100644, "pad 4\n"},
  };
  Pack pack(repo, false, 3);
  struct Object {
    git_object_t type;
    std::string data;
    std::string id;
  };
  std::vector<Object> objects;
  std::map<std::string, unsigned> expected_depth;
  unsigned depth = 0;
  bool base_in_pack = false;
  for (const Step& s : steps) {
    std::optional<TreeEdit> edit;
    if (s.content == nullptr) {
      edit = tree.remove(s.name);
    } else {
      Result<git_oid> blob = pack.add(GIT_OBJECT_BLOB, s.content);
      ASSERT_TRUE(blob) << blob.failure().text();
      objects.push_back({GIT_OBJECT_BLOB, s.content, hex(*blob)});
      Result<std::optional<TreeEdit>> set = tree.set(s.name, s.mode, *blob);
      ASSERT_TRUE(set) << set.failure().text();
      edit = *set;
    }
    if (!edit) continue;  // nothing changed, no commit
    Result<git_oid> next = pack.add_tree(tree.bytes(), tree_id, *edit);
    ASSERT_TRUE(next) << next.failure().text();
    depth = base_in_pack && depth < 3 ? depth + 1 : 0;
    base_in_pack = true;
    tree_id = *next;
    objects.push_back({GIT_OBJECT_TREE, tree.bytes(), hex(tree_id)});
    expected_depth[hex(tree_id)] = depth;
    const std::string commit = "tree " + hex(tree_id) + "\nparent " + hex(parent) +
                               "\nauthor Vellumark <vellumark@localhost> 1700000000 +0000"
                               "\ncommitter Vellumark <vellumark@localhost> 1700000000 +0000\n\nUpdated " +
                               s.name + "\n";
    Result<git_oid> made = pack.add(GIT_OBJECT_COMMIT, commit);
    ASSERT_TRUE(made);
    parent = *made;
    objects.push_back({GIT_OBJECT_COMMIT, commit, hex(parent)});
  }
  std::map<std::string, const Object*> distinct;
  for (const Object& o : objects) distinct[o.id] = &o;
  EXPECT_EQ(pack.count(), distinct.size()) << "a blob given twice is stored once";
  ASSERT_TRUE(pack.finish());

  EXPECT_EQ(sh("ls .git/objects/vellumark-tmp"), "");
  // Kept from git's repacking for as long as the Pack lives.
  EXPECT_EQ(sh("cd .git/objects/pack && ls | sed 's/pack-[0-9a-f]*/pack-X/'"),
            "pack-X.idx\npack-X.keep\npack-X.pack\n");
  std::string ids, expected;
  for (const auto& [id, o] : distinct) {
    git_oid hashed;
    ASSERT_EQ(git_odb_hash(&hashed, o->data.data(), o->data.size(), o->type), 0);
    EXPECT_EQ(hex(hashed), id);
    git_odb_object* raw = nullptr;
    ASSERT_EQ(git_odb_read(&raw, odb.get(), &hashed), 0) << "libgit2 reads " << id << ": " << git::last_failure().text();
    git::Handle<git_odb_object, git_odb_object_free> back(raw);
    EXPECT_EQ(git_odb_object_type(back.get()), o->type);
    EXPECT_EQ(std::string(static_cast<const char*>(git_odb_object_data(back.get())), git_odb_object_size(back.get())),
              o->data);
    ids += id + "\n";
    expected += id + " " + git_object_type2string(o->type) + " " + std::to_string(o->data.size()) + "\n" + o->data + "\n";
  }
  put("ids.txt", ids);
  EXPECT_EQ(sh("git cat-file --batch < ids.txt"), expected);

  // The index is the one git's own index-pack makes of the pack.
  sh("git index-pack -o ../check.idx .git/objects/pack/pack-*.pack >/dev/null && "
     "cmp ../check.idx .git/objects/pack/pack-*.idx");
  std::map<std::string, unsigned> found = depths();
  for (const auto& [id, d] : expected_depth) EXPECT_EQ(found[id], d) << "tree " << id;
  EXPECT_EQ(found.size(), distinct.size());
  sh("git update-ref refs/heads/main " + hex(parent));
  EXPECT_EQ(sh("git fsck --strict --no-dangling 2>&1 | grep -v '^Checking' || true"), "");
}

// Copies longer than a copy op takes are split: a tree of 17 MiB edited
// near its end and near its start.
TEST_F(PackTest, LongCopiesAreSplit) {
  open();
  std::string bytes;
  const std::string id(GIT_OID_RAWSZ, '\7');
  for (int i = 0; bytes.size() < (17u << 20); ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08d", i);
    bytes += "100644 " + std::string(name) + std::string(100, 'x') + '\0' + id;
  }
  Result<FlatTree> parsed = FlatTree::parse(bytes);
  ASSERT_TRUE(parsed);
  FlatTree tree = std::move(parsed).value();
  Pack pack(tree_.repo.get(), false);
  Result<git_oid> whole = pack.add(GIT_OBJECT_TREE, tree.bytes());
  ASSERT_TRUE(whole);
  git_oid blob{};
  blob.id[0] = 9;
  std::vector<git_oid> ids = {*whole};
  for (const char* name : {"zz", "00000001" "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}) {
    Result<std::optional<TreeEdit>> edit = tree.set(name, 0100755, blob);
    ASSERT_TRUE(edit && *edit);
    Result<git_oid> next = pack.add_tree(tree.bytes(), ids.back(), **edit);
    ASSERT_TRUE(next);
    ids.push_back(*next);
  }
  ASSERT_TRUE(pack.finish());
  std::map<std::string, unsigned> found = depths();
  EXPECT_EQ(found[hex(ids[1])], 1u);
  EXPECT_EQ(found[hex(ids[2])], 2u);
  git::Odb odb;
  ASSERT_EQ(git_repository_odb(odb.out(), tree_.repo.get()), 0);
  git_odb_object* raw = nullptr;
  ASSERT_EQ(git_odb_read(&raw, odb.get(), &ids[2]), 0) << git::last_failure().text();
  git::Handle<git_odb_object, git_odb_object_free> back(raw);
  EXPECT_TRUE(std::string_view(static_cast<const char*>(git_odb_object_data(back.get())),
                               git_odb_object_size(back.get())) == tree.bytes());
}

// A delta is made from the edit alone: an edit that does not turn the base
// into the tree given is refused, never stored.
TEST_F(PackTest, AnEditThatDoesNotMatchItsBaseIsRefused) {
  open();
  Pack pack(tree_.repo.get(), false);
  const std::string base = "100644 a\0" + std::string(20, '\1') + "100644 b\0" + std::string(20, '\2');
  Result<git_oid> base_id = pack.add(GIT_OBJECT_TREE, base);
  ASSERT_TRUE(base_id);
  std::string next = base;
  next[next.size() - 1] = '\3';  // b's id changed
  struct Case {
    const char* what;
    TreeEdit edit;
  } cases[] = {
      {"the change outside the edit", {10, 20, 20}},
      {"sizes that do not add up", {next.size() - 20, 20, 21}},
      {"beyond the base", {next.size() + 1, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_FALSE(pack.add_tree(next, *base_id, c.edit)) << c.what;
  EXPECT_TRUE(pack.add_tree(next, *base_id, {next.size() - 20, 20, 20}));
  EXPECT_EQ(pack.count(), 2u);
}

// A pack given up before finish, or finished empty, writes nothing at all.
TEST_F(PackTest, UnfinishedOrEmptyPackLeavesNothing) {
  base();
  for (bool finish : {false, true}) {
    open();
    const std::string before = fingerprint();
    {
      Pack pack(tree_.repo.get(), true);
      if (finish) {
        EXPECT_TRUE(pack.finish());
      } else {
        ASSERT_TRUE(pack.add(GIT_OBJECT_BLOB, "never written\n"));
      }
    }
    EXPECT_EQ(fingerprint(), before) << (finish ? "finished empty" : "abandoned");
  }
  // A finished pack's .keep file goes with the Pack.
  {
    Pack pack(tree_.repo.get(), false);
    ASSERT_TRUE(pack.add(GIT_OBJECT_BLOB, "kept\n"));
    ASSERT_TRUE(pack.finish());
  }
  EXPECT_EQ(sh("ls .git/objects/pack | sed 's/pack-[0-9a-f]*/pack-X/'"), "pack-X.idx\npack-X.pack\n");
}

// git repack lists the pack files it will delete when it begins, skipping
// only those that have a .keep file then, and later deletes them, .keep and
// all: a pack whose .keep came after it could be listed in between and
// lost. A reader that lists the pack directory as repack does, while many
// packs are finished (and kept, as their Packs live on), never finds a
// pack without its .keep file.
TEST_F(PackTest, NoPackIsVisibleWithoutItsKeepFile) {
  open();
  const std::string dir = top_ + "/.git/objects/pack";
  sh("mkdir -p .git/objects/pack");
  const std::string before = sh("ls .git/objects/pack");  // git's own packs, if any
  std::atomic<bool> done{false};
  std::atomic<int> unkept{0};
  std::thread reader([&] {
    while (!done) {
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) continue;
      while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() <= 5 || n.compare(n.size() - 5, 5, ".pack") != 0) continue;
        if (before.find(n) != std::string::npos) continue;
        struct stat st;
        if (::stat((dir + "/" + n.substr(0, n.size() - 5) + ".keep").c_str(), &st) != 0) ++unkept;
      }
      ::closedir(d);
    }
  });
  {
    // Destroyed after the reader has stopped: until then every pack is kept.
    std::vector<std::unique_ptr<Pack>> packs;
    struct Stop {
      std::atomic<bool>& done;
      std::thread& reader;
      ~Stop() {
        done = true;
        reader.join();
      }
    } stop{done, reader};
    for (int i = 0; i < 100; ++i) {
      packs.push_back(std::make_unique<Pack>(tree_.repo.get(), false));
      ASSERT_TRUE(packs.back()->add(GIT_OBJECT_BLOB, "blob " + std::to_string(i) + "\n"));
      ASSERT_TRUE(packs.back()->finish());
    }
  }
  EXPECT_EQ(unkept, 0);
}

// A write that fails midway through a batch (a full disk; here the limit on
// a file's size) fails that add and every later one, however small, and
// finish: no pack can differ from what its index would say, and the
// temporary file goes with the Pack.
TEST_F(PackTest, AFailedWriteBreaksThePack) {
  open();
  std::string noise(256 << 10, '\0');  // deflates to more than its size
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  struct Limit {
    rlimit was{};
    void (*handler)(int) = std::signal(SIGXFSZ, SIG_IGN);  // write fails with EFBIG instead
    Limit() {
      getrlimit(RLIMIT_FSIZE, &was);
      rlimit cap = was;
      cap.rlim_cur = 1 << 20;
      setrlimit(RLIMIT_FSIZE, &cap);
    }
    ~Limit() {
      setrlimit(RLIMIT_FSIZE, &was);
      std::signal(SIGXFSZ, handler);
    }
  };
  {
    Limit limit;
    Pack pack(tree_.repo.get(), false);
    int added = 0;
    for (; added < 8; ++added) {
      noise[0] = static_cast<char>(added);
      if (Result<git_oid> id = pack.add(GIT_OBJECT_BLOB, noise); !id) {
        EXPECT_NE(id.failure().text().find("write"), std::string::npos) << id.failure().text();
        break;
      }
    }
    EXPECT_LT(added, 8);
    EXPECT_FALSE(pack.add(GIT_OBJECT_BLOB, "small\n"));
    EXPECT_FALSE(pack.finish());
  }
  EXPECT_EQ(sh("ls .git/objects/vellumark-tmp .git/objects/pack"),
            ".git/objects/pack:\n\n.git/objects/vellumark-tmp:\n");
}

// What a run killed while finishing its pack leaves: a temporary file is
// removed, an index whose pack was moved already is moved after it, a pack
// and index never moved are removed, and the pack's .keep file goes unless
// it is not this tool's.
TEST_F(PackTest, LeftoversOfAKilledRunAreCleared) {
  struct Case {
    const char* left;  // the state a kill left, from a finished pack
    const char* packs; // objects/pack afterwards
  } cases[] = {
      {"touch .git/objects/vellumark-tmp/tmp_pack_a1b2c3", "pack-X.idx\npack-X.pack\n"},
      {"mv .git/objects/pack/pack-*.idx .git/objects/vellumark-tmp/", "pack-X.idx\npack-X.pack\n"},
      {"mv .git/objects/pack/pack-* .git/objects/vellumark-tmp/", ""},
      {"for k in .git/objects/pack/*.keep; do echo 'held by hand' > $k; done",
       "pack-X.idx\npack-X.keep\npack-X.pack\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    sh("rm -rf .git && git init -q -b main");
    open();
    Pack pack(tree_.repo.get(), false);
    ASSERT_TRUE(pack.add(GIT_OBJECT_BLOB, "kept\n"));
    ASSERT_TRUE(pack.finish());
    sh(c.left);
    Pack::remove_leftovers(tree_.repo.get());
    EXPECT_EQ(sh("ls .git/objects/vellumark-tmp"), "");
    EXPECT_EQ(sh("cd .git/objects/pack && ls | sed 's/pack-[0-9a-f]*/pack-X/'"), c.packs);
    EXPECT_EQ(sh("git count-objects -v | grep garbage"), "garbage: 0\nsize-garbage: 0\n");
    if (*c.packs != '\0') sh("git verify-pack .git/objects/pack/pack-*.idx");
  }
}

// A pack index lists exactly the pack's objects, whether git wrote it in
// version 1 or 2.
TEST_F(PackTest, PackIndexListsThePacksObjects) {
  base();
  open();
  const std::string listed = sh("git rev-list --objects --all | cut -d' ' -f1");
  const std::string other = line("echo not in any pack | git hash-object --stdin");
  for (const char* version : {"1", "2"}) {
    SCOPED_TRACE(version);
    sh("rm -f .git/objects/pack/* && git rev-list --objects --all | git pack-objects -q --index-version=" +
       std::string(version) + " .git/objects/pack/pack >/dev/null");
    std::vector<std::string> idx = Pack::indexes(tree_.repo.get());
    ASSERT_EQ(idx.size(), 1u);
    Result<PackIndex> pack = PackIndex::read(idx[0]);
    ASSERT_TRUE(pack) << pack.failure().text();
    std::istringstream ids(listed);
    size_t n = 0;
    for (std::string id; std::getline(ids, id); ++n) EXPECT_TRUE(pack->has(oid(id))) << id;
    EXPECT_EQ(n, 5u);
    EXPECT_FALSE(pack->has(oid(other)));
  }
}

}  // namespace
}  // namespace vellumark::record
