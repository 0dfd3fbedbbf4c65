#include "record/record.h"

#include <malloc.h>

#include <optional>
#include <vector>

#include "base/fd.h"
#include "record/change.h"
#include "record/commit.h"
#include "record/config.h"
#include "record/head.h"
#include "record/index_file.h"
#include "record/blob.h"
#include "record/journal.h"
#include "record/listing.h"
#include "record/pack.h"
#include "record/tree.h"

namespace vellumark::record {
namespace {

/// Stores content, the blob of path, in pack, once path's filters are known
/// to be ones applied here.
Result<git_oid> store_in(Pack& pack, git_repository* repo, const std::string& path, const std::string& content) {
  if (Result<void> ok = check_filters(repo, path); !ok) return ok.failure();
  return pack.add(GIT_OBJECT_BLOB, content);
}

}  // namespace

struct Recorder::State {
  State(Worktree& t, std::mutex& mu, bool d, size_t budget)
      : tree(t), commitmu(mu), durable(d), trust_mode(trusts_mode(t.repo.get())), batch_tree_bytes(budget),
        index(t.repo.get(), t.top, d) {}
  Worktree& tree;
  std::mutex& commitmu;
  bool durable;
  bool trust_mode;
  size_t batch_tree_bytes;
  bool recorded = false;
  IndexFile index;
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

  // A batch moved the branch and its index is not in place yet: the next
  // batch repairs it first (record/journal.h).
  bool behind = false;

  std::mutex stop_mu;
  std::optional<Failure> stopped;  // why no batch may start any more
};

Recorder::Recorder(Worktree& tree, std::mutex& commitmu, size_t batch_tree_bytes) {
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
  // Every pack that a lookup touched would stay open: after many runs
  // without git's maintenance, more packs than the run has descriptors.
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_FILE_LIMIT, DescriptorShares::now().packs);
  // Durable mode: objects, the index, references and their directories are
  // synced before they get their final names.
  bool durable = wants_durable(tree.repo.get());
  git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, durable ? 1 : 0);
  state_ = std::make_unique<State>(tree, commitmu, durable, batch_tree_bytes);
  // What a killed run left of a pack is cleared before this run writes one;
  // one run at a time holds the repository, so none of it is in use.
  Pack::remove_leftovers(tree.repo.get());
}

Recorder::~Recorder() = default;

bool Recorder::durable() const { return state_->durable; }

bool Recorder::recorded() const { return state_->recorded; }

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
      std::optional<Failure> stopped;
      {
        std::lock_guard<std::mutex> hold_stop(state_->stop_mu);
        stopped = state_->stopped;
      }
      if (stopped) {
        for (size_t i : todo) {
          out[i] = Outcome{TaskEnd{TaskEnd::Kind::commit_failed, pads[i].url, pads[i].padfile, *stopped}};
        }
        break;
      }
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

void Recorder::stop(const Failure& cause) {
  std::lock_guard<std::mutex> hold(state_->stop_mu);
  if (!state_->stopped) state_->stopped = cause;
}

Recorder::Outcome Recorder::record(std::string_view padfile, std::string_view url) {
  std::vector<Outcome> out = record({Pad{std::string(padfile), std::string(url)}});
  return std::move(out.front());
}

namespace {

/// One pad of a batch on its way through it.
struct Step {
  const Recorder::Pad* pad;
  std::optional<Recorder::Outcome> outcome;  // set once the pad's end is known
  bool differs = false;                    // its file against the index, as the first look found it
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
  for (const Pad& p : pads) steps.push_back(Step{&p, std::nullopt});
  auto results = [&steps] {
    std::vector<std::optional<Outcome>> out;
    for (Step& s : steps) out.push_back(std::move(s.outcome));
    return out;
  };
  using Kind = TaskEnd::Kind;
  if (behind) {
    if (Result<std::string> repaired = repair(repo, index, durable); !repaired) {
      const Failure cause("the index does not hold the commits of an earlier batch yet", repaired.failure());
      for (Step& s : steps) s.outcome = s.end(Kind::stage_failed, cause);
      return results();
    }
    behind = false;
  }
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

  // Held until the index is in place, or given up.
  Publication publication(repo, index, durable);
  if (Result<void> locked = publication.begin(); !locked) {
    for (Step& s : steps) {
      if (!s.outcome) s.outcome = (s.differs || staged) ? s.end(Kind::stage_failed, locked.failure()) : unchanged(s);
    }
    return results();
  }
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
  Pack pack(repo, durable);
  git_oid parent = head.id;
  bool born = head.born();
  git_oid tree_id = head.tree;
  git_oid parent_tree = head.tree;  // parent's root tree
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
  // Hashing and compressing each commit's root tree is most of a batch's
  // work: once this much is done, the pads still to commit wait for the
  // next batch, so that a batch stays short however large the tree.
  size_t tree_bytes = 0;
  bool deferred = false;
  for (Step& s : steps) {
    if (s.outcome) continue;
    const std::string& name = s.pad->padfile;
    if (!s.differs && !staged) {
      s.outcome = unchanged(s);
      continue;
    }
    if (tree_bytes >= batch_tree_bytes) {
      deferred = true;
      continue;
    }
    // Staging: the pad's content as a blob of the pack (or a loose one for
    // a large file), and its entry; nothing when the entry holds it already.
    // The file is measured again, now that the index is locked, and its
    // content is held only while it is staged.
    std::optional<TreeEdit> edit;
    Result<ChangeTest::Pad> p = ChangeTest::pad(repo, tree.top, index.get(), name, trust_mode);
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
      if (flat) edit = root.remove(name);
    } else if (!p->file) {
      s.outcome = s.end(Kind::stage_failed, Failure("entry not found"));
      continue;
    } else if (p->differs || !tracked) {
      Result<git_oid> id = p->file->content ? store_in(pack, repo, name, *p->file->content) : store(repo, name);
      if (!id) {
        s.outcome = s.end(Kind::stage_failed, std::move(id).failure());
        continue;
      }
      if (Result<void> set = index.set(name, *p->file, *id); !set) {
        s.outcome = s.end(Kind::stage_failed, set.failure());
        continue;
      }
      if (flat) {
        Result<std::optional<TreeEdit>> changed = root.set(name, p->file->mode, *id);
        if (!changed) {
          flat = false;
        } else {
          edit = *changed;
        }
      }
    } else if (Result<void> ok = check_filters(repo, name); !ok) {
      s.outcome = s.end(Kind::stage_failed, ok.failure());
      continue;
    }
    // The commit's root tree: the parent's with the pad's entry changed, or,
    // when the index held more than that, built from the whole index.
    if (flat && edit) {
      Result<git_oid> id = pack.add_tree(root.bytes(), tree_id, *edit);
      if (!id) {
        s.outcome = s.end(Kind::commit_failed, std::move(id).failure());
        break;
      }
      tree_id = *id;
    } else if (!flat) {
      Result<git_oid> written = index.write_tree();
      if (!written) {
        s.outcome = s.end(Kind::commit_failed, std::move(written).failure());
        break;
      }
      tree_id = *written;
      Result<FlatTree> read = FlatTree::read(repo, tree_id);
      flat = bool(read);
      if (read) root = std::move(*read);
    }
    Result<std::string> who = identity(std::time(nullptr));
    if (!who) {
      s.outcome = s.end(Kind::commit_failed, std::move(who).failure());
      break;
    }
    Result<git_oid> id =
        pack.add(GIT_OBJECT_COMMIT, commit_object(tree_id, born ? &parent : nullptr, *who, name, s.pad->url));
    if (!id) {
      s.outcome = s.end(Kind::commit_failed, std::move(id).failure());
      break;
    }
    parent = *id;
    parent_tree = tree_id;
    born = true;
    staged = false;
    s.commits = true;
    s.id = *id;
    tree_bytes += root.bytes().size();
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

  // The batch becomes visible at once: the pack and the new index written,
  // the move announced in the record, the pack under its final name, the
  // branch moved from the commit the batch started from, and only then the
  // index itself. From the move on, the pads are recorded whatever fails.
  Result<std::string> sealed = pack.seal();
  if (!sealed) {
    fail_all(true, Kind::commit_failed, sealed.failure());
    return results();
  }
  const bool index_changed = index.changed();
  if (index_changed) {
    if (Result<void> written = index.write(); !written) {
      fail_all(true, Kind::stage_failed, written.failure());
      return results();
    }
  }
  Result<void> ok = publication.announce(head, parent, *sealed);
  if (ok) ok = pack.place();
  if (ok) ok = move_head(repo, refs, head, parent);
  if (!ok) {
    fail_all(true, Kind::commit_failed, ok.failure());
    return results();
  }
  publication.moved();
  recorded = true;
  made = CommitTree{parent, parent_tree};
  Result<bool> in_place = publication.finish(index_changed);
  behind = !in_place;
  if (in_place && *in_place) change.same(parent, index.checksum());
  if (flat) root_id = tree_id;
  // Every commit of the batch is reachable now.
  for (Step& s : steps) {
    if (s.commits) s.outcome = Outcome{s.end(Kind::updated).end, s.id};
  }
  return results();
}

Result<std::vector<std::string>> Recorder::untracked() {
  // An index behind the branch lacks the pads of the batch it missed; they
  // are tracked, and stay.
  if (state_->behind) {
    Result<std::string> repaired = repair(state_->tree.repo.get(), state_->index, state_->durable);
    if (!repaired) return repaired.failure();
    state_->behind = false;
  }
  // Untracked is measured against the index and the index against HEAD: a
  // HEAD that cannot be read (a commit missing or damaged; a branch not born
  // yet is no fault) leaves nothing known to be untracked.
  if (Result<Head> head = resolve_head(state_->tree.repo.get(), state_->made); !head) return head.failure();
  Result<git_index*> index = state_->index.current();
  if (!index) return std::move(index).failure();
  return untracked_top(state_->tree.repo.get(), state_->tree.top, *index);
}

}  // namespace vellumark::record
