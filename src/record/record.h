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

  /// Takes commitmu; when the pad must be recorded (ChangeTest in
  /// record/change.h), stages padfile and commits it with the message
  /// "Updated PADFILE from URL", moving the branch by compare-and-swap.
  /// Returns the new commit's id, or the failure whose text is the task's log
  /// line ("No changes recorded for ...", "Failed to stage ...", ...).
  Result<git_oid> record(std::string_view padfile, std::string_view url);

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
