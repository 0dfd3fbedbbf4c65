#include "record/record.h"

#include <map>

#include "base/redact.h"
#include "record/change.h"
#include "record/commit.h"
#include "record/head.h"
#include "record/index_file.h"
#include "record/listing.h"

namespace vellumark::record {
namespace {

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

/// core.fileMode: whether the executable bit of files counts.
bool trusts_mode(git_repository* repo) {
  git::Config config;
  int trust = 1;
  if (git_repository_config_snapshot(config.out(), repo) < 0 ||
      git_config_get_bool(&trust, config.get(), "core.filemode") < 0) {
    git_error_clear();
    return true;
  }
  return trust != 0;
}

}  // namespace

struct Recorder::State {
  State(Worktree& t, bool d) : tree(t), durable(d), trust_mode(trusts_mode(t.repo.get())), index(t.repo.get(), t.top, d) {}
  Worktree& tree;
  bool durable;
  bool trust_mode;
  std::mutex commitmu;
  IndexFile index;
  ChangeTest change;
  git::Repository refs;  // moves HEAD; see move_head

  /// HEAD as the change test saw it, and the test's answer.
  struct Test {
    Head head;
    bool record = false;
  };
  /// Reads the index (again when its file changed) and HEAD, and runs the
  /// change test, unless neither moved since seen, which gave its answer.
  Result<Test> test(const std::string& pad, const Test* seen) {
    bool reloaded = false;
    Result<git_index*> current = index.current(&reloaded);
    if (!current) return std::move(current).failure();
    Result<Head> head = resolve_head(tree.repo.get());
    if (!head) return std::move(head).failure();
    if (seen && !reloaded && head->ref == seen->head.ref && git_oid_equal(&head->id, &seen->head.id)) return *seen;
    Result<bool> must = change.must_record(tree.repo.get(), tree.top, *current, *head, pad, trust_mode);
    if (!must) return std::move(must).failure();
    return Test{std::move(*head), *must};
  }

  Result<git_oid> record(const std::string& pad, std::string_view url);
};

Recorder::Recorder(Worktree& tree) {
  // Both options are process-wide and must be set before other threads use
  // libgit2. The Recorder is made on the main thread before any fetch or
  // recording starts, and one run serves one repository, so the options
  // follow that repository's configuration as read at start-up.
  //
  // Strict object creation makes every commit open every tree entry's
  // object, which grows with the tree on every commit; the index entries
  // are checked once per object id instead (IndexFile::verify), and every
  // blob staged here is stored before its entry is made.
  git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
  // Durable mode: objects, the index, references and their directories are
  // synced before they get their final names.
  bool durable = wants_durable(tree.repo.get());
  git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, durable ? 1 : 0);
  state_ = std::make_unique<State>(tree, durable);
}

Recorder::~Recorder() = default;

bool Recorder::durable() const { return state_->durable; }

std::mutex& Recorder::commitmu() { return state_->commitmu; }

Result<git_oid> Recorder::record(std::string_view padfile, std::string_view url) {
  std::lock_guard<std::mutex> hold(state_->commitmu);
  return state_->record(std::string(padfile), url);
}

Result<git_oid> Recorder::State::record(const std::string& pad, std::string_view url) {
  auto status_failure = [&pad](Failure cause) { return Failure("Failed to get status of " + pad, std::move(cause)); };
  auto stage_failure = [&pad](Failure cause) { return Failure("Failed to stage " + pad, std::move(cause)); };
  auto commit_failure = [&pad](Failure cause) { return Failure("Failed to commit " + pad, std::move(cause)); };
  const Failure unchanged("No changes recorded for " + display(url));

  // The test runs without index.lock, so that unchanged pads never hold it
  // up for other git commands; a pad to record takes it and looks again if
  // the index or HEAD moved meanwhile.
  Result<Test> first = test(pad, nullptr);
  if (!first) return status_failure(std::move(first).failure());
  if (!first->record) return unchanged;
  if (Result<void> locked = index.lock(); !locked) return stage_failure(locked.failure());
  struct Unlock {
    IndexFile& index;
    ~Unlock() { index.unlock(); }
  } unlock{index};
  Result<Test> now = test(pad, &*first);
  if (!now) return status_failure(std::move(now).failure());
  if (!now->record) return unchanged;
  const Head& head = now->head;

  Result<bool> staged = index.stage(pad, trust_mode);
  if (!staged) return stage_failure(std::move(staged).failure());
  if (Result<void> checked = index.verify(); !checked) return commit_failure(checked.failure());
  Result<git_oid> id = commit(tree, index.get(), head, pad, url);
  if (!id) return commit_failure(std::move(id).failure());
  // git's order: the new index waits in its lock file until the branch has
  // moved, so that a commit that fails leaves the index as it was.
  if (*staged) {
    if (Result<void> written = index.write(); !written) return stage_failure(written.failure());
  }
  if (Result<void> moved = move_head(tree.repo.get(), refs, head, *id); !moved) return commit_failure(moved.failure());
  if (*staged) {
    if (Result<void> done = index.commit(); !done) return commit_failure(done.failure());
  }
  change.same(*id, index.checksum());
  return id;
}

Result<std::vector<Entry>> Recorder::untracked() {
  Result<git_index*> index = state_->index.current();
  if (!index) return std::move(index).failure();
  return untracked_top(state_->tree.repo.get(), state_->tree.top, *index);
}

}  // namespace vellumark::record
