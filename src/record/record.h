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

/// Records pad versions into the run's repository. One Recorder serves the
/// whole run and owns the commit lock, commitmu. Only the index is kept
/// between tasks (read again whenever its file changed), so every answer is
/// what a fresh look at the repository would give.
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

  /// Records a batch under commitmu, in order. Each pad that passes the
  /// change test (record/change.h) against what the pads before it left is
  /// staged and committed ("Updated PADFILE from URL"), each commit the
  /// parent of the next. One pack holds the batch's objects; the index is
  /// written once and the branch moved once, by compare-and-swap. One
  /// outcome per pad: its commit's id once the branch holds it, or the
  /// failure whose text is the task's log line.
  std::vector<Result<git_oid>> record(const std::vector<Pad>& pads);

  /// The same for a batch of one pad.
  Result<git_oid> record(std::string_view padfile, std::string_view url);

  /// Whether this run has moved the branch.
  bool recorded() const;

  /// What the final clean-up removes: the top directory's files and symbolic
  /// links that the index lacks and the ignore rules do not match, sorted by
  /// name. Takes no lock, so only while no task is recording.
  Result<std::vector<Entry>> untracked();

  /// The commit lock: held by every recording step, and by whoever needs the
  /// repository quiet.
  std::mutex& commitmu();

  /// Whether what the run writes (objects, index, references, their
  /// directories) reaches the disk before it gets its final name, as
  /// core.fsyncObjectFiles or core.fsync asks.
  bool durable() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vellumark::record
