#include "record/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

#include <git2/sys/commit.h>

#include "base/fd.h"
#include "base/redact.h"
#include "record/head.h"
#include "record/status.h"

namespace vellumark::record {
namespace {

/// The author's and committer's fixed identity.
constexpr const char* kName = "Vellumark";
constexpr const char* kEmail = "vellumark@localhost";

/// The clean test: looks at padfile first, then at HEAD's tree against the
/// index, then at the whole working tree, and stops at the first difference.
/// Gives nothing when the working tree is clean, otherwise padfile's own
/// working-tree state (unchanged when it is ignored).
Result<std::optional<Entry::State>> changes(Scan& scan, const std::string& padfile) {
  Result<Entry::State> pad = scan.worktree(padfile);
  if (!pad) return std::move(pad).failure();
  Entry::State state = *pad;
  if (state == Entry::State::untracked) {
    Result<bool> ignored = scan.ignored(padfile);
    if (!ignored) return std::move(ignored).failure();
    if (*ignored) state = Entry::State::unchanged;
  }
  bool dirty = state != Entry::State::unchanged;
  auto stop = [&dirty](const Change&) {
    dirty = true;
    return false;
  };
  if (!dirty) {
    Result<bool> more = scan.staged(stop);
    if (!more) return std::move(more).failure();
  }
  if (!dirty) {
    Result<bool> more = scan.walk(stop, padfile, state);
    if (!more) return std::move(more).failure();
  }
  if (!dirty) return std::optional<Entry::State>();
  return std::optional<Entry::State>(*pad);
}

/// Syncs path to disk.
Result<void> sync(const std::string& path, int flags) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (fd.get() < 0) return system_failure("open", path, errno);
  if (::fsync(fd.get()) != 0) return system_failure("fsync", path, errno);
  return {};
}

/// Syncs the index file just written and its directory. libgit2 syncs
/// objects and references before it renames them into place, but not the
/// index; syncing it right after, before the commit's objects and the
/// reference are written, keeps a reference from ever naming a commit
/// whose index did not reach the disk.
Result<void> sync_index(const std::string& path) {
  if (Result<void> synced = sync(path, 0); !synced) return synced;
  return sync(path.substr(0, path.rfind('/') + 1), O_DIRECTORY);
}

/// Stages padfile, whose working-tree state the clean test found, and writes
/// the index back. Ignore rules play no part.
Result<void> stage(Scan& scan, Tracker& tracker, const Worktree& tree, const std::string& padfile,
                   Entry::State worktree) {
  if (worktree == Entry::State::unchanged) {
    Result<Entry::State> staged = scan.staged_state(padfile);
    if (!staged) return std::move(staged).failure();
    if (*staged != Entry::State::unchanged) return {};  // staged already, unchanged since
  }
  git_index* index = scan.index();
  // From here on the index in memory may differ from the file until it is
  // written, and the pad file's differences change.
  tracker.index_known = false;
  tracker.staged_known = false;
  tracker.pending.insert(padfile);
  std::string full = tree.top + "/" + padfile;
  struct stat st;
  if (::lstat(full.c_str(), &st) == 0) {
    if (git_index_add_bypath(index, padfile.c_str()) < 0) return git::last_failure();
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return system_failure("lstat", full, errno);
  } else {
    if (git_index_get_bypath(index, padfile.c_str(), 0) == nullptr) return Failure("entry not found");
    if (git_index_remove_bypath(index, padfile.c_str()) < 0) return git::last_failure();
  }
  if (Result<void> smudged = smudge_racily_clean(index, padfile); !smudged) return smudged;
  if (int rc = git_index_write(index); rc < 0) return write_failure(rc, git_index_path(index));
  tracker.index_known = true;
  if (tracker.durable) return sync_index(git_index_path(index));
  return {};
}

/// Checks that every object the index names is in the repository, once per
/// index read from disk: libgit2's own check of every tree entry on every
/// commit is turned off (see Recorder), and the blobs staged here are stored
/// before their entries are made.
Result<void> verify(Tracker& tracker, git_repository* repo) {
  if (tracker.index_verified) return {};
  git::Odb odb;
  if (git_repository_odb(odb.out(), repo) < 0) return git::last_failure();
  git_index* index = tracker.index.get();
  size_t n = git_index_entrycount(index);
  for (size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (e->mode == GIT_FILEMODE_COMMIT || GIT_INDEX_ENTRY_STAGE(e) != 0) continue;
    if (!git_odb_exists(odb.get(), &e->id)) {
      char hex[GIT_OID_HEXSZ + 1];
      git_oid_tostr(hex, sizeof hex, &e->id);
      return Failure(std::string("object not found for ") + e->path + ": " + hex);
    }
  }
  tracker.index_verified = true;
  return {};
}

/// Whether the repository's configuration asks for writes that survive a
/// power cut, as git reads it: core.fsyncObjectFiles true, or core.fsync
/// naming loose objects, references or the index, alone or in a group
/// ("objects", "committed", "added", "all"). Entries of core.fsync add to
/// git's default (which has none of these), "-NAME" takes one away and
/// "none" clears the list.
bool wants_durable(git_repository* repo) {
  git::Config config;
  if (git_repository_config_snapshot(config.out(), repo) < 0) return false;
  int objects = 0;
  if (git_config_get_bool(&objects, config.get(), "core.fsyncobjectfiles") == 0 && objects) return true;
  git_config_entry* raw = nullptr;
  if (git_config_get_entry(&raw, config.get(), "core.fsync") != 0) return false;
  std::string list = raw->value ? raw->value : "";
  git_config_entry_free(raw);
  // The components that matter here, as bits, and the groups holding them.
  enum : unsigned { loose = 1, index = 2, reference = 4 };
  const std::map<std::string, unsigned, std::less<>> groups = {
      {"loose-object", loose}, {"objects", loose},    {"reference", reference}, {"index", index},
      {"committed", loose | reference}, {"added", loose | reference | index}, {"all", loose | reference | index},
  };
  unsigned wanted = 0;
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string_view item(list.data() + at, end - at);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    bool remove = !item.empty() && item.front() == '-';
    if (remove) item.remove_prefix(1);
    if (item == "none") {
      wanted = 0;
    } else if (auto it = groups.find(item); it != groups.end()) {
      wanted = remove ? wanted & ~it->second : wanted | it->second;
    }
    at = end + 1;
  }
  return wanted != 0;
}

/// The author and committer: the fixed identity at the instant now, with the
/// offset of the process's local time zone at that instant.
Result<git::Signature> identity(std::time_t now) {
  tzset();  // follow TZ as it stands, not as it stood at the first call
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return Failure("Failed to read the local time zone");
  git::Signature who;
  if (git_signature_new(who.out(), kName, kEmail, now < 0 ? 0 : now, static_cast<int>(local.tm_gmtoff / 60)) <
      0) {
    return git::last_failure();
  }
  return who;
}

}  // namespace

// --- Recorder

struct Recorder::State {
  State(Worktree& t, Clock c) : tree(t), clock(c), tracker(t) {}
  Worktree& tree;
  Clock clock;
  std::mutex commitmu;
  Tracker tracker;
  git::Repository refs;  // moves HEAD; see move_head
};

Recorder::Recorder(Worktree& tree) : Recorder(tree, coarse_now) {}
Recorder::Recorder(Worktree& tree, Clock clock) : state_(std::make_unique<State>(tree, clock)) {
  // Both options are process-wide and must be set before other threads use
  // libgit2. The Recorder is made on the main thread before any fetch or
  // recording starts, and one run serves one repository, so the options
  // follow that repository's configuration as read at start-up.
  //
  // Strict object creation makes every commit open every tree entry's
  // object, which grows with the tree on every commit; the index entries
  // are checked once per index read from disk instead (verify), and every
  // blob staged here is stored before its entry is made.
  git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
  // Durable mode: objects, the index, references and their directories are
  // synced before they get their final names.
  state_->tracker.durable = wants_durable(tree.repo.get());
  git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, state_->tracker.durable ? 1 : 0);
}

bool Recorder::durable() const { return state_->tracker.durable; }
Recorder::~Recorder() = default;

std::mutex& Recorder::commitmu() { return state_->commitmu; }

std::size_t Recorder::hashed() const { return state_->tracker.ids.hashed(); }

Result<bool> Recorder::changed(std::string_view padfile) {
  std::lock_guard<std::mutex> hold(state_->commitmu);
  Result<Scan> scan = Scan::open_index(state_->tree, state_->tracker, state_->clock);
  if (!scan) return std::move(scan).failure();
  Result<Entry::State> state = scan->worktree(std::string(padfile));
  if (!state) return std::move(state).failure();
  return *state != Entry::State::unchanged;
}

Result<git_oid> Recorder::record(std::string_view padfile, std::string_view url) {
  std::lock_guard<std::mutex> hold(state_->commitmu);
  std::string pad(padfile);
  Result<Scan> scan = Scan::open(state_->tree, state_->tracker, state_->clock);
  if (!scan) return Failure("Failed to get status of " + pad, std::move(scan).failure());
  Result<std::optional<Entry::State>> found = changes(*scan, pad);
  if (!found) return Failure("Failed to get status of " + pad, std::move(found).failure());
  if (!*found) return Failure("No changes recorded for " + display(url));
  Tracker& tracker = state_->tracker;
  bool same_as_head = scan->staged_current() && tracker.staged.empty() && !git_oid_is_zero(&scan->head_id());
  if (Result<void> staged = stage(*scan, tracker, state_->tree, pad, **found); !staged) {
    return Failure("Failed to stage " + pad, staged.failure());
  }
  if (Result<void> checked = verify(tracker, state_->tree.repo.get()); !checked) {
    return Failure("Failed to commit " + pad, checked.failure());
  }
  // The index matched HEAD's tree before staging, so the tree built from it
  // is HEAD's tree with the pad file's entry as staged: HEAD's own tree when
  // that entry did not change.
  std::optional<git_oid> root;
  if (same_as_head) {
    Result<git_oid> built = scan->root_with(pad);
    if (!built) return Failure("Failed to commit " + pad, std::move(built).failure());
    root = *built;
  }
  Result<git_oid> id = commit(state_->tree, state_->refs, padfile, url, root ? &*root : nullptr);
  if (!id) return Failure("Failed to commit " + pad, std::move(id).failure());
  // The new commit's tree was built from this very index: nothing differs
  // between them, unless the index holds entries that trees leave out.
  tracker.head_checked = *id;  // its tree was just written
  if (tracker.index_plain && tracker.index_known) {
    tracker.staged.clear();
    tracker.staged_known = true;
    tracker.staged_head = *id;
  }
  return id;
}

Result<void> Recorder::prepare() {
  std::lock_guard<std::mutex> hold(state_->commitmu);
  Result<std::vector<Entry>> whole = status();
  if (!whole) return std::move(whole).failure();
  return {};
}

Result<std::vector<Entry>> Recorder::status() {
  Result<Scan> scan = Scan::open(state_->tree, state_->tracker, state_->clock);
  if (!scan) return std::move(scan).failure();
  std::map<std::string, Entry, std::less<>> entries;
  auto collect = [&entries](const Change& c) {
    auto it = entries.find(c.path);
    if (it == entries.end()) it = entries.emplace(std::string(c.path), Entry{std::string(c.path)}).first;
    Entry& e = it->second;
    if (c.side == Change::Side::staged) {
      e.staged = c.state;
    } else {
      e.worktree = c.state;
      if (c.state == Entry::State::untracked && e.staged == Entry::State::unchanged) e.staged = c.state;
    }
    return true;
  };
  if (Result<bool> done = scan->staged(collect); !done) return std::move(done).failure();
  if (Result<bool> done = scan->walk(collect); !done) return std::move(done).failure();
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (auto& [path, e] : entries) out.push_back(std::move(e));
  return out;
}

// --- commit

Result<git_oid> commit(Worktree& tree, std::string_view padfile, std::string_view url) {
  git::Repository refs;
  return commit(tree, refs, padfile, url, nullptr);
}

Result<git_oid> commit(Worktree& tree, git::Repository& refs, std::string_view padfile, std::string_view url,
                       const git_oid* built) {
  git_repository* repo = tree.repo.get();
  std::string message = "Updated " + std::string(padfile) + " from " + display(url);
  Result<git::Signature> who = identity(std::time(nullptr));
  if (!who) return std::move(who).failure();
  Result<git::Commit> parent = head_commit(repo);
  if (!parent) return std::move(parent).failure();

  git_oid tree_id;
  if (built) {
    git_oid_cpy(&tree_id, built);
  } else {
    // libgit2 keeps a cache of the trees it writes in the index it builds
    // them from, which staging would then write into the index file as an
    // extension: it is dropped again.
    git::Index index;
    if (git_repository_index(index.out(), repo) < 0 || git_index_read(index.get(), 0) < 0 ||
        git_index_write_tree(&tree_id, index.get()) < 0) {
      return git::last_failure();
    }
    if (Result<void> plain = entries_only(index.get()); !plain) return plain.failure();
  }
  // By ids: the tree just written and the parent just resolved need not be
  // read back.
  const git_oid* parents[] = {*parent ? git_commit_id(parent->get()) : nullptr};
  git_oid id;
  if (git_commit_create_from_ids(&id, repo, nullptr, who->get(), who->get(), nullptr, message.c_str(), &tree_id,
                                 *parent ? 1 : 0, parents) < 0) {
    return git::last_failure();
  }
  if (Result<void> moved = move_head(repo, refs, id); !moved) return moved.failure();
  return id;
}

}  // namespace vellumark::record
