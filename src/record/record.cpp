#include "record/record.h"

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "record/chain.h"
#include "record/change.h"
#include "record/commit.h"
#include "record/config.h"
#include "record/head.h"
#include "record/index_file.h"
#include "record/blob.h"
#include "record/listing.h"
#include "record/pack.h"
#include "record/run_pack.h"
#include "record/tree.h"

namespace vellumark::record {
namespace {

/// Stores file's content, the blob of path, in pack (deflated with others
/// on every core), once path's filters are known to be ones applied here.
Result<git_oid> store_in(Pack& pack, git_repository* repo, const std::string& path, FileId& file) {
  if (Result<void> ok = check_filters(repo, path); !ok) return ok.failure();
  if (Result<void> ok = pack.add_later(GIT_OBJECT_BLOB, file.id, std::move(*file.content)); !ok) return ok.failure();
  file.content.reset();
  return file.id;
}

/// The content of changed pads that a batch's first look keeps for their
/// staging, at most.
constexpr size_t kHeldContent = size_t{64} << 20;

/// Forgets a batch's changes of the run's chain of trees unless the branch
/// came to name them.
struct ForgetChanges {
  RunPack& run;
  size_t from = SIZE_MAX;
  ~ForgetChanges() {
    if (from != SIZE_MAX) run.forget(from);
  }
};

}  // namespace

struct Recorder::State {
  State(Worktree& t, bool d, size_t budget)
      : tree(t), durable(d), trust_mode(trusts_mode(t.repo.get())), batch_tree_bytes(budget),
        index(t.repo.get(), t.top, d), run(t.repo.get(), d) {}
  Worktree& tree;
  bool durable;
  bool trust_mode;
  size_t batch_tree_bytes;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  bool recorded = false;
  std::mutex commitmu;
  IndexFile index;
  RunPack run;  // the run's batch packs, merged
  ChangeTest change;
  git::Repository refs;  // moves HEAD; see move_head
  // The root tree of the last commit made, kept for the next batch while
  // HEAD still has it.
  FlatTree root;
  git_oid root_id{};
  // The last commit made, with its tree.
  CommitTree made;

  /// One batch: an outcome for each pad, or none for a pad left for the
  /// next batch once this one has done its share of work.
  std::vector<std::optional<Outcome>> record(const std::vector<Pad>& pads);
};

Recorder::Recorder(Worktree& tree, size_t batch_tree_bytes) {
  // These options are process-wide and must be set before other threads use
  // libgit2. The Recorder is made on the main thread before any fetch or
  // recording starts, and one run serves one repository, so the options
  // follow that repository's configuration as read at start-up.
  //
  // Strict object creation makes every commit open every tree entry's
  // object, which grows with the tree on every commit; the index entries
  // are checked once per object id instead (IndexFile::verify), and every
  // blob staged here is stored before its entry is made.
  git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
  // A run opens many packs of its own; libgit2 would keep up to 8 GiB of
  // them mapped. Reading them is rare here (a tree at the start of a batch).
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, size_t{16} << 20);
  // Durable mode: objects, the index, references and their directories are
  // synced before they get their final names.
  bool durable = wants_durable(tree.repo.get());
  git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, durable ? 1 : 0);
  state_ = std::make_unique<State>(tree, durable, batch_tree_bytes);
  // What a killed run left of a pack is cleared before this run writes one;
  // one run at a time holds the repository, so none of it is in use.
  Pack::remove_leftovers(tree.repo.get());
}

Recorder::~Recorder() = default;

bool Recorder::durable() const { return state_->durable; }

std::mutex& Recorder::commitmu() { return state_->commitmu; }

bool Recorder::recorded() const { return state_->recorded; }

Result<void> Recorder::end_run() { return state_->run.finish(); }

std::vector<Recorder::Outcome> Recorder::record(const std::vector<Pad>& pads) {
  // Batch after batch, each under the lock, until every pad has its outcome:
  // an interrupt waits for one batch only.
  std::vector<std::optional<Outcome>> out(pads.size());
  std::vector<size_t> todo(pads.size());
  for (size_t i = 0; i < todo.size(); ++i) todo[i] = i;
  while (!todo.empty()) {
    std::vector<Pad> part;
    for (size_t i : todo) part.push_back(pads[i]);
    std::vector<std::optional<Outcome>> got;
    {
      std::lock_guard<std::mutex> hold(state_->commitmu);
      got = state_->record(part);
    }
    // A batch frees what it built (index copies, trees, the pack); give it
    // back, so that a long run over a large archive does not keep the peak
    // of every batch.
    malloc_trim(0);
    std::vector<size_t> rest;
    for (size_t j = 0; j < todo.size(); ++j) {
      if (got[j]) {
        out[todo[j]] = std::move(got[j]);
      } else {
        rest.push_back(todo[j]);
      }
    }
    if (rest.size() == todo.size()) {
      // Every batch ends at least one pad; this only guards the loop.
      for (size_t i : rest) {
        out[i] = Outcome{TaskEnd{TaskEnd::Kind::commit_failed, pads[i].url, pads[i].padfile, Failure("not recorded")}};
      }
      break;
    }
    todo = std::move(rest);
  }
  std::vector<Outcome> done;
  for (std::optional<Outcome>& o : out) done.push_back(std::move(*o));
  return done;
}

Recorder::Outcome Recorder::record(std::string_view padfile, std::string_view url) {
  std::vector<Outcome> out = record({Pad{std::string(padfile), std::string(url)}});
  return std::move(out.front());
}

namespace {

/// One pad of a batch on its way through it.
struct Step {
  const Recorder::Pad* pad = nullptr;
  std::optional<Recorder::Outcome> outcome;  // set once the pad's end is known
  bool differs = false;                    // its file against the index, as the first look found it
  std::optional<ChangeTest::Pad> seen;     // what the first look found, content and all, for staging
  bool commits = false;                    // it has a commit in the batch's pack
  git_oid id{};                            // ... with this id

  Recorder::Outcome end(TaskEnd::Kind kind, std::optional<Failure> cause = std::nullopt) const {
    return Recorder::Outcome{TaskEnd{kind, pad->url, pad->padfile, std::move(cause)}};
  }
};

}  // namespace

std::vector<std::optional<Recorder::Outcome>> Recorder::State::record(const std::vector<Pad>& pads) {
  git_repository* repo = tree.repo.get();
  std::vector<Step> steps;
  for (const Pad& p : pads) {
    steps.emplace_back();
    steps.back().pad = &p;
  }
  auto results = [&steps] {
    std::vector<std::optional<Outcome>> out;
    for (Step& s : steps) out.push_back(std::move(s.outcome));
    return out;
  };
  using Kind = TaskEnd::Kind;
  auto unchanged = [](const Step& s) { return s.end(Kind::unchanged); };
  auto fail_all = [&steps](bool pending_only, Kind kind, const Failure& cause) {
    for (Step& s : steps) {
      if (!s.outcome && (!pending_only || s.commits)) s.outcome = s.end(kind, cause);
    }
  };

  // The first look runs without index.lock, so that unchanged pads never
  // hold it up for other git commands. Reads the index (again when its file
  // changed) and HEAD, and tests every pad not ended yet.
  Head head;
  bool staged = false;
  auto look = [&]() -> bool {
    bool any = false;
    size_t held = 0;  // bytes of content kept for staging
    Result<git_index*> current = index.current();
    if (!current) {
      fail_all(false, Kind::status_failed, current.failure());
      return false;
    }
    Result<Head> found = resolve_head(repo, made);
    if (!found) {
      fail_all(false, Kind::status_failed, found.failure());
      return false;
    }
    head = std::move(*found);
    for (Step& s : steps) {
      if (s.outcome) continue;
      Result<ChangeTest::Pad> p = ChangeTest::pad(repo, tree.top, *current, s.pad->padfile, trust_mode);
      if (!p) {
        s.outcome = s.end(Kind::status_failed, std::move(p).failure());
        continue;
      }
      s.differs = p->differs;
      any = any || s.differs;
      // A changed pad's content is kept for its staging, within a bound.
      const size_t size = p->file && p->file->content ? p->file->content->size() : 0;
      if (size > 0 && s.differs && held + size <= kHeldContent) {
        held += size;
        s.seen = std::move(*p);
      } else {
        s.seen.reset();
      }
    }
    Result<bool> differs = change.staged(repo, *current, head);
    if (!differs) {
      fail_all(false, Kind::status_failed, differs.failure());
      return false;
    }
    staged = *differs;
    return any || staged;
  };
  if (!look()) {
    for (Step& s : steps) {
      if (!s.outcome) s.outcome = unchanged(s);
    }
    return results();
  }

  if (Result<void> locked = index.lock(); !locked) {
    for (Step& s : steps) {
      if (!s.outcome) s.outcome = (s.differs || staged) ? s.end(Kind::stage_failed, locked.failure()) : unchanged(s);
    }
    return results();
  }
  struct Unlock {
    IndexFile& index;
    ~Unlock() { index.unlock(); }
  } unlock{index};
  // Another git may have written the index or moved HEAD meanwhile: what is
  // now locked is looked at again.
  const git_oid seen_sum = index.checksum();
  const Head seen_head = head;
  bool moved = false;
  {
    Result<git_index*> current = index.current();
    Result<Head> now = resolve_head(repo, made);
    const git_oid sum = index.checksum();
    moved = !current || !now || !git_oid_equal(&seen_sum, &sum) || now->ref != seen_head.ref ||
            !git_oid_equal(&now->id, &seen_head.id);
  }
  if (moved && !look()) {
    for (Step& s : steps) {
      if (!s.outcome) s.outcome = unchanged(s);
    }
    return results();
  }
  if (Result<void> checked = index.verify(); !checked) {
    fail_all(false, Kind::commit_failed, checked.failure());
    return results();
  }

  // Each pad in order, against what the pads before it left.
  Pack pack(repo, durable, 50, cores);
  bool born = head.born();
  git_oid tree_id = head.tree;  // the next commit's tree, unless it is one of the chain's
  bool flat = !staged;  // the index equals the parent's tree
  if (flat && !(git_oid_equal(&root_id, &tree_id) && born)) {
    if (!born) {
      root = FlatTree();
    } else if (Result<FlatTree> read = FlatTree::read(repo, tree_id)) {
      root = std::move(*read);
    } else {
      flat = false;
    }
  }
  root_id = git_oid{};
  // The commits' root trees, edits of root one after another: built and
  // hashed on every core once every pad is staged (record/chain).
  std::optional<TreeChain> chain;
  std::optional<size_t> chained;  // the change whose tree the last commit planned takes
  ForgetChanges forget{run};
  std::vector<PlannedCommit> plan;
  // Hashing and compressing each commit's root tree is most of a batch's
  // work: once this much is done, the pads still to commit wait for the
  // next batch, so that a batch stays short however large the tree.
  size_t tree_bytes = 0;
  bool deferred = false;
  auto edit = [&]() -> TreeChain& {
    if (!chain) {
      chain.emplace(root, run.log_from(tree_id));
      forget.from = chain->from();
    }
    return *chain;
  };
  for (Step& s : steps) {
    if (s.outcome) continue;
    const std::string& name = s.pad->padfile;
    if (!s.differs && !staged) {
      s.outcome = unchanged(s);
      continue;
    }
    const size_t size = chain ? chain->bytes() : root.bytes().size();
    if (tree_bytes >= batch_tree_bytes * tree_workers(plan.size() + 1, size, cores)) {
      deferred = true;
      continue;
    }
    // Staging: the pad's content as a blob of the pack (or a loose one for
    // a large file), and its entry; nothing when the entry holds it already.
    // The file is measured again, now that the index is locked, unless it
    // and its entry are as the first look found them.
    Result<ChangeTest::Pad> p =
        s.seen ? ChangeTest::again(repo, tree.top, index.get(), name, trust_mode, std::move(*s.seen))
               : ChangeTest::pad(repo, tree.top, index.get(), name, trust_mode);
    s.seen.reset();
    if (!p) {
      s.outcome = s.end(Kind::status_failed, std::move(p).failure());
      continue;
    }
    if (!p->differs && !staged) {
      s.outcome = unchanged(s);
      continue;
    }
    // An unchanged pad is staged only when something staged makes the
    // commit: an ignored new pad file then gets its entry, and a pad file
    // that is gone and has none fails as staging it would in git.
    const bool tracked = git_index_get_bypath(index.get(), name.c_str(), 0) != nullptr;
    if (!p->file && tracked) {
      if (Result<void> removed = index.remove(name); !removed) {
        s.outcome = s.end(Kind::stage_failed, removed.failure());
        continue;
      }
      if (flat && edit().remove(name)) chained = chain->from() + chain->size() - 1;
    } else if (!p->file) {
      s.outcome = s.end(Kind::stage_failed, Failure("entry not found"));
      continue;
    } else if (p->differs || !tracked) {
      Result<git_oid> id = p->file->content ? store_in(pack, repo, name, *p->file) : store(repo, name);
      if (!id) {
        s.outcome = s.end(Kind::stage_failed, std::move(id).failure());
        continue;
      }
      if (Result<void> set = index.set(name, *p->file, *id); !set) {
        s.outcome = s.end(Kind::stage_failed, set.failure());
        continue;
      }
      if (flat) {
        Result<bool> changed = edit().set(name, p->file->mode, *id);
        if (!changed) {
          flat = false;
        } else if (*changed) {
          chained = chain->from() + chain->size() - 1;
        }
      }
    } else if (Result<void> ok = check_filters(repo, name); !ok) {
      s.outcome = s.end(Kind::stage_failed, ok.failure());
      continue;
    }
    // The commit's root tree: the parent's with the pad's entry changed, or,
    // when the index held more than that, built from the whole index. A
    // chain starts from such a tree only while it has no tree of its own.
    if (!flat) {
      Result<git_oid> written = index.write_tree();
      if (!written) {
        s.outcome = s.end(Kind::commit_failed, std::move(written).failure());
        break;
      }
      tree_id = *written;
      chained.reset();
      if (!chain) {
        Result<FlatTree> read = FlatTree::read(repo, tree_id);
        flat = bool(read);
        if (read) root = std::move(*read);
      }
    }
    Result<std::string> who = identity(std::time(nullptr));
    if (!who) {
      s.outcome = s.end(Kind::commit_failed, std::move(who).failure());
      break;
    }
    plan.push_back(PlannedCommit{chained, tree_id, std::move(*who), name, s.pad->url});
    staged = false;
    s.commits = true;
    tree_bytes += chained ? chain->bytes() : root.bytes().size();
  }
  bool any = false;
  for (const Step& s : steps) any = any || s.commits;
  // A step that broke off ended the batch: the pads after it wait for the
  // next run.
  for (Step& s : steps) {
    if (!s.outcome && !s.commits && !deferred) {
      s.outcome = s.end(Kind::commit_failed, Failure("an earlier pad's commit failed"));
    }
  }
  if (!any) return results();
  const unsigned workers = chain ? tree_workers(chain->size(), chain->bytes(), cores) : 1;
  Result<WrittenCommits> written =
      write_commits(pack, chain ? &*chain : nullptr, plan, born ? &head.id : nullptr, workers, run.merging());
  if (!written) {
    fail_all(true, Kind::commit_failed, written.failure());
    return results();
  }
  {
    size_t k = 0;
    for (Step& s : steps) {
      if (s.commits) s.id = written->commits[k++];
    }
  }
  const git_oid parent = written->commits.back();
  const git_oid parent_tree = written->tree;

  // The batch becomes visible at once: the pack and its index under their
  // final names, the new index in its lock file, the branch moved from the
  // commit the batch started from, and only then the index itself.
  if (Result<void> done = pack.finish(); !done) {
    fail_all(true, Kind::commit_failed, done.failure());
    return results();
  }
  if (index.changed()) {
    if (Result<void> ok = index.write(); !ok) {
      fail_all(true, Kind::stage_failed, ok.failure());
      return results();
    }
  }
  if (Result<void> ok = move_head(repo, refs, head, parent); !ok) {
    fail_all(true, Kind::commit_failed, ok.failure());
    return results();
  }
  recorded = true;
  made = CommitTree{parent, parent_tree};
  run.absorb(pack, chain ? &*chain : nullptr, *written);
  forget.from = SIZE_MAX;
  if (index.changed()) {
    if (Result<void> done = index.commit(); !done) {
      fail_all(true, Kind::commit_failed, done.failure());
      return results();
    }
  }
  change.same(parent, index.checksum());
  if (flat) {
    if (written->last) root = std::move(*written->last);
    root_id = parent_tree;
  }
  // Every commit of the batch is reachable now.
  for (Step& s : steps) {
    if (s.commits) s.outcome = Outcome{s.end(Kind::updated).end, s.id};
  }
  return results();
}

Result<std::vector<Entry>> Recorder::untracked() {
  Result<git_index*> index = state_->index.current();
  if (!index) return std::move(index).failure();
  return untracked_top(state_->tree.repo.get(), state_->tree.top, *index);
}

}  // namespace vellumark::record
