#pragma once
// Recording a pad version under the commit lock: the change test, staging
// the pad file, the commit and moving the branch.

#include <git2.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/git.h"
#include "record/worktree.h"

namespace vellumark::record {

/// One path that the final clean-up may remove.
struct Entry {
  enum class State { unchanged, added, modified, deleted, untracked };
  std::string path;  ///< relative to the top directory, "/"-separated
  State staged = State::unchanged;    ///< HEAD's tree against the index
  State worktree = State::unchanged;  ///< the index against the working tree
};

/// Records pad versions into the shared working tree's repository. One
/// Recorder serves the whole run and owns the commit lock, commitmu. It
/// keeps the index in memory between tasks, read again whenever its file
/// changed, and nothing else that could make an answer differ from a fresh
/// look at the repository.
class Recorder {
 public:
  explicit Recorder(Worktree& tree);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  /// A pad file written and ready to be recorded, with its pad URL.
  struct Pad {
    std::string padfile;
    std::string url;
  };

  /// Records a batch of pads under commitmu, in order: each pad whose
  /// change test (record/change.h) holds, against what the pads before it
  /// left, is staged and committed with the message "Updated PADFILE from
  /// URL", its parent being the commit before it. The batch's objects go
  /// into one pack; the index is written once and the branch moved once, by
  /// compare-and-swap, to the last commit. Returns one outcome per pad: the
  /// new commit's id once the branch holds it, or the failure whose text is
  /// the task's log line ("No changes recorded for ...", "Failed to stage
  /// ...", ...).
  std::vector<Result<git_oid>> record(const std::vector<Pad>& pads);

  /// The same for a batch of one pad.
  Result<git_oid> record(std::string_view padfile, std::string_view url);

  /// Whether this run has moved the branch.
  bool recorded() const;

  /// The untracked files of the top directory, as the final clean-up
  /// removes them: files and symbolic links that the index lacks and the
  /// ignore rules do not match, sorted by name. Runs without the lock: only
  /// while no task is recording.
  Result<std::vector<Entry>> untracked();

  /// The commit lock. Held by every recording step of a task; whoever must
  /// wait for the repository to be quiet takes it too.
  std::mutex& commitmu();

  /// Whether this run syncs what it writes to the repository to disk before
  /// giving it its final name (objects, the index, references and their
  /// directories), as the repository's configuration asks with
  /// core.fsyncObjectFiles or core.fsync.
  bool durable() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vellumark::record
