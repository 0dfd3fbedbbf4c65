#pragma once
// Recording a pad version: the working-tree status, staging the pad file and
// committing it, all under the commit lock.

#include <git2.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/git.h"

namespace vellumark::record {

/// One path of the working-tree status.
struct Entry {
  enum class State { unchanged, added, modified, deleted, untracked };
  std::string path;  ///< relative to the top directory, "/"-separated
  State staged = State::unchanged;    ///< HEAD's tree against the index
  State worktree = State::unchanged;  ///< the index against the working tree
};

/// Reads the clock against which file change times are judged (see
/// ContentIds in record/status.h). It must tick like the file system's
/// timestamps, as coarse_now does.
using Clock = timespec (*)();
timespec coarse_now();

/// Records pad versions into the shared working tree's repository.
///
/// One Recorder serves the whole run. It owns the commit lock, commitmu, and
/// what it keeps between tasks (Tracker in record/status.h: content ids of
/// files keyed by their stat data, the index, HEAD's tree against the index
/// and the working tree's differences kept from change notifications),
/// which never changes an answer compared with a fresh status. Make it
/// before any pad file of the run is written: its change notifications
/// start then.
class Recorder {
 public:
  explicit Recorder(Worktree& tree);
  /// The same with another clock; tests use one far in the future, so that
  /// no file counts as changed within the tick of its measurement.
  Recorder(Worktree& tree, Clock clock);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  /// Takes commitmu, checks the whole working tree for changes, stages
  /// padfile and commits it with the message "Updated PADFILE from URL".
  /// Returns the new commit's id, or the failure whose text is the task's log
  /// line ("No changes recorded for ...", "Failed to stage ...", ...).
  Result<git_oid> record(std::string_view padfile, std::string_view url);

  /// Whether padfile differs from its index entry, or the index lacks it.
  /// Reads, under commitmu, what record() would read first and writes
  /// nothing; callers use it to record changed pads before unchanged ones.
  Result<bool> changed(std::string_view padfile);

  /// Takes the whole status once under commitmu and keeps it, as the first
  /// task would: run while the first pads are being fetched, it leaves the
  /// first task only what changed since. A failure here comes back in the
  /// status of the first task that meets it.
  Result<void> prepare();

  /// The full working-tree status: every path that differs between HEAD's
  /// tree, the index and the working tree, sorted by path. Only files and
  /// symbolic links appear, each by its own path (an untracked directory
  /// shows as the files below it, never as itself); untracked files that the
  /// ignore rules (".gitignore", info/exclude, core.excludesFile) match, ".git"
  /// entries at any depth and special files are left out. Runs without the
  /// lock: only while no task is recording.
  Result<std::vector<Entry>> status();

  /// The commit lock. Held by every status check, staging and commit of a
  /// task; whoever must wait for the repository to be quiet takes it too.
  std::mutex& commitmu();

  /// How many file contents this Recorder has hashed so far. Over a run a
  /// file is hashed when first met, after each rewrite, and again when it
  /// was rewritten within the clock tick of its last measurement: a bounded
  /// number of times, not once per task.
  std::size_t hashed() const;

  /// Whether this run syncs what it writes to the repository to disk before
  /// giving it its final name (objects, the index, references and their
  /// directories), as the repository's configuration asks with
  /// core.fsyncObjectFiles or core.fsync.
  bool durable() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Commits the index with the message "Updated PADFILE from URL" under the
/// fixed author, and moves the reference that HEAD names. Runs with commitmu
/// held and never takes it.
Result<git_oid> commit(Worktree& tree, std::string_view padfile, std::string_view url);

/// The same, moving HEAD through refs, a handle on the same git directory
/// kept from one commit to the next (opened when empty; see move_head).
/// built, when not null, is the id of the tree that the index gives, known
/// already (the index equals HEAD's tree); otherwise the trees are built.
Result<git_oid> commit(Worktree& tree, git::Repository& refs, std::string_view padfile, std::string_view url,
                       const git_oid* built);

}  // namespace vellumark::record
