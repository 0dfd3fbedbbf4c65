#include "record/head.h"

#include <git2/sys/config.h>
#include <git2/sys/repository.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/config.h"

namespace vellumark::record {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// A read-only configuration backend over a few settings held in memory.
// libgit2 hands back the git_config_backend (the first member) and the
// iterator's git_config_iterator; both structs are standard-layout, so the
// casts between a struct and its first member are sound.
struct MemoryBackend {
  git_config_backend parent;
  Settings* settings;
  git_config_level_t level;
};

struct MemoryIterator {
  git_config_iterator parent;
  const Settings* settings;
  size_t next;
  git_config_entry entry;
};

/// An entry handed to libgit2, which frees it through entry.free.
struct OwnedEntry {
  git_config_entry entry{};
  std::string name;
  std::string value;
};

MemoryBackend* self(git_config_backend* b) { return reinterpret_cast<MemoryBackend*>(b); }

git_config_backend* make_backend(const Settings& settings);

int read_only(git_config_backend*, const char*) {
  git_error_set_str(GIT_ERROR_CONFIG, "the configuration is read-only");
  return -1;
}

int backend_open(git_config_backend* b, git_config_level_t level, const git_repository*) {
  self(b)->level = level;
  return 0;
}

int backend_get(git_config_backend* b, const char* key, git_config_entry** out) {
  for (const auto& [name, value] : *self(b)->settings) {
    if (name != key) continue;
    auto* owned = new OwnedEntry{{}, name, value};
    owned->entry.name = owned->name.c_str();
    owned->entry.value = owned->value.c_str();
    owned->entry.level = self(b)->level;
    owned->entry.payload = owned;
    owned->entry.free = [](git_config_entry* e) { delete static_cast<OwnedEntry*>(e->payload); };
    *out = &owned->entry;
    return 0;
  }
  return GIT_ENOTFOUND;
}

int backend_set(git_config_backend* b, const char* key, const char*) { return read_only(b, key); }
int backend_set_multivar(git_config_backend* b, const char* key, const char*, const char*) {
  return read_only(b, key);
}
int backend_del_multivar(git_config_backend* b, const char* key, const char*) { return read_only(b, key); }

int iterator_next(git_config_entry** out, git_config_iterator* it) {
  auto* i = reinterpret_cast<MemoryIterator*>(it);
  if (i->next >= i->settings->size()) return GIT_ITEROVER;
  const auto& [name, value] = (*i->settings)[i->next++];
  i->entry = git_config_entry{name.c_str(), value.c_str(), 0, self(i->parent.backend)->level, nullptr, nullptr};
  *out = &i->entry;
  return 0;
}

int backend_iterator(git_config_iterator** out, git_config_backend* b) {
  auto* i = new MemoryIterator{};
  i->parent.backend = b;
  i->parent.next = iterator_next;
  i->parent.free = [](git_config_iterator* it) { delete reinterpret_cast<MemoryIterator*>(it); };
  i->settings = self(b)->settings;
  *out = &i->parent;
  return 0;
}

int backend_snapshot(git_config_backend** out, git_config_backend* b) {
  *out = make_backend(*self(b)->settings);
  (*out)->readonly = 1;
  return 0;
}

git_config_backend* make_backend(const Settings& settings) {
  auto* b = new MemoryBackend{{}, new Settings(settings), GIT_CONFIG_LEVEL_APP};
  git_config_init_backend(&b->parent, GIT_CONFIG_BACKEND_VERSION);
  b->parent.open = backend_open;
  b->parent.get = backend_get;
  b->parent.set = backend_set;
  b->parent.set_multivar = backend_set_multivar;
  b->parent.del = read_only;
  b->parent.del_multivar = backend_del_multivar;
  b->parent.iterator = backend_iterator;
  b->parent.snapshot = backend_snapshot;
  b->parent.lock = [](git_config_backend*) { return 0; };
  b->parent.unlock = [](git_config_backend*, int) { return 0; };
  b->parent.free = [](git_config_backend* p) {
    delete self(p)->settings;
    delete self(p);
  };
  return &b->parent;
}

/// The configuration of the handle that moves HEAD.
Result<git::Config> reference_config(git_repository* repo) {
  git::Config shared;
  if (git_repository_config_snapshot(shared.out(), repo) < 0) return git::last_failure();
  Settings settings = {{"core.logallrefupdates", "false"}};
  for (const char* name : {"core.fsyncobjectfiles", "core.ignorecase", "core.precomposeunicode"}) {
    git_config_entry* raw = nullptr;
    int rc = git_config_get_entry(&raw, shared.get(), name);
    if (rc == GIT_ENOTFOUND) continue;
    if (rc < 0) return git::last_failure();
    settings.emplace_back(name, raw->value ? raw->value : "true");  // a bare "name" means true
    git_config_entry_free(raw);
  }
  git::Config config;
  if (git_config_new(config.out()) < 0) return git::last_failure();
  git_config_backend* backend = make_backend(settings);
  if (git_config_add_backend(config.get(), backend, GIT_CONFIG_LEVEL_APP, nullptr, 0) < 0) {
    backend->free(backend);
    return git::last_failure();
  }
  return config;
}

}  // namespace

Result<Head> resolve_head(git_repository* repo, const CommitTree& known) {
  // HEAD names a branch, which may name another reference in turn; the last
  // name of the chain is the one a commit moves.
  Head head{"HEAD", {}};
  for (int depth = 0;; ++depth) {
    git::Reference ref;
    int rc = git_reference_lookup(ref.out(), repo, head.ref.c_str());
    if (rc == GIT_ENOTFOUND && head.ref != "HEAD") return head;  // a branch without commits
    if (rc < 0) return git::last_failure();
    if (git_reference_type(ref.get()) != GIT_REFERENCE_SYMBOLIC) {
      git_oid_cpy(&head.id, git_reference_target(ref.get()));
      break;
    }
    if (depth == 5) return Failure("symbolic reference chain too deep at " + head.ref);
    head.ref = git_reference_symbolic_target(ref.get());
  }
  if (!git_oid_is_zero(&known.commit) && git_oid_equal(&known.commit, &head.id)) {
    head.tree = known.tree;
    return head;
  }
  git::Commit commit;
  if (git_commit_lookup(commit.out(), repo, &head.id) < 0) return git::last_failure();
  git_oid_cpy(&head.tree, git_commit_tree_id(commit.get()));
  return head;
}

Result<git::Tree> head_tree(git_repository* repo, const Head& head) {
  git::Tree tree;
  if (!head.born()) return tree;
  git::Commit commit;
  if (git_commit_lookup(commit.out(), repo, &head.id) < 0 || git_commit_tree(tree.out(), commit.get()) < 0) {
    return git::last_failure();
  }
  return tree;
}

Result<void> move_head(git_repository* repo, git::Repository& refs, const Head& head, const git_oid& id) {
  if (!refs) {
    Result<git::Config> config = reference_config(repo);
    if (!config) return std::move(config).failure();
    git::Repository opened;
    if (git_repository_open_ext(opened.out(), git_repository_path(repo),
                                GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE, nullptr) < 0 ||
        git_repository_set_config(opened.get(), config->get()) < 0) {
      return git::last_failure();
    }
    refs = std::move(opened);
  }
  // A branch with a commit moves only from that commit; one without is
  // created only if nobody created it meanwhile.
  git::Reference moved;
  int rc = head.born() ? git_reference_create_matching(moved.out(), refs.get(), head.ref.c_str(), &id, 1,
                                                       &head.id, nullptr)
                       : git_reference_create(moved.out(), refs.get(), head.ref.c_str(), &id, 0, nullptr);
  if (rc == GIT_EMODIFIED || rc == GIT_EEXISTS) {
    return Failure(head.ref + " was moved by another process during the commit; the pad is left for the next run");
  }
  // HEAD lives in the working tree's own git directory, branches in the
  // common one (the same directory unless this is a linked working tree).
  std::string dir = head.ref == "HEAD" ? git_repository_path(refs.get()) : git_repository_commondir(refs.get());
  if (rc < 0) return write_failure(rc, dir + head.ref);
  // libgit2 gives the file the umask's bits alone. The branch has moved
  // whatever this gives: the commits are recorded.
  (void)SharedPerm(repo).adjust(dir + head.ref);
  return {};
}

Failure write_failure(int rc, const std::string& target) {
  if (rc != GIT_ELOCKED) return git::last_failure();
  return Failure(target + ".lock exists: another git process seems to be running in this repository; "
                 "if none is, remove the file");
}

}  // namespace vellumark::record
