#pragma once
// The working-tree status. HEAD's tree against the index comes from libgit2,
// which hashes nothing for it; the index against the working tree is a walk of
// our own, so that content ids measured earlier in the run can be reused
// instead of hashing every rewritten pad file again for every task.

#include <git2.h>
#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/failure.h"
#include "base/git.h"
#include "record/record.h"

namespace vellumark::record {

/// Content ids of working-tree files measured earlier in the run.
///
/// An id is reused only when the file's full stat data (device, inode, mode,
/// size, modification and change times in nanoseconds) are the same as when
/// it was measured and its change time lies strictly before the moment of
/// that measurement, one timestamp step included. A file changed within the
/// clock tick of its measurement could change again without its stat data
/// showing it, so it is hashed again next time, as git re-checks racily
/// clean index entries. The answers therefore equal a fresh content
/// comparison. (A change to ".gitattributes" filters during a run is not
/// noticed for files already measured.)
class ContentIds {
 public:
  /// The blob id of the working-tree file name, relative to the directory
  /// dirfd, whose lstat data are st; path is its path below the top (for the
  /// filters) and full its absolute path (for messages). measured is the
  /// clock reading taken before st was. Gives no id when the file is gone or
  /// no longer a regular file or symbolic link.
  Result<std::optional<git_oid>> id(git_repository* repo, int dirfd, const char* name,
                                    const std::string& path, const std::string& full,
                                    const struct stat& st, timespec measured);

  /// How many file contents were hashed so far.
  std::size_t hashed() const { return hashed_; }

 private:
  struct Stamp {
    dev_t dev;
    ino_t ino;
    mode_t mode;
    off_t size;
    timespec mtime;
    timespec ctime;
    bool operator==(const Stamp& other) const;
  };
  struct Known {
    Stamp stamp;
    timespec measured;
    git_oid id;
  };
  static Stamp stamp_of(const struct stat& st);

  /// Files at least this large are hashed by libgit2 as a stream rather than
  /// read whole, so that a pad of any size costs bounded memory.
  static constexpr off_t stream_threshold = 8 << 20;
  Result<std::optional<git_oid>> streamed_id(git_repository* repo, int dirfd, const char* name,
                                             const std::string& path, const std::string& full,
                                             const Stamp& stamp, timespec measured);

  std::unordered_map<std::string, Known> known_;
  std::size_t hashed_ = 0;
};

/// One difference found by a status.
struct Change {
  enum class Side { staged, worktree };
  std::string_view path;
  Side side;
  Entry::State state;
};

/// Receives the differences of a status one by one; returning false ends the
/// status early (the clean test needs only the first one).
using Sink = std::function<bool(const Change&)>;

/// Resolves HEAD to its commit, following symbolic references. Gives an
/// empty handle when HEAD names a branch without commits, the only case that
/// counts as "no commit yet"; every other failure is a failure.
Result<git::Commit> head_commit(git_repository* repo);

/// One status of the working tree, over the index and HEAD as they are on
/// disk when it starts. Short-lived: one per task, under the commit lock.
class Scan {
 public:
  /// Reads the index afresh (a failed read is a failure, never an empty
  /// index) and resolves HEAD to its tree (none on a branch without commits).
  static Result<Scan> open(Worktree& tree, ContentIds& ids, Clock clock);

  /// HEAD's tree against the index. Returns false when the sink stopped it.
  Result<bool> staged(const Sink& sink);

  /// The index against the working tree for one path: unchanged, modified,
  /// deleted, or untracked for a file the index lacks. A path that is neither
  /// in the index nor in the working tree is unchanged. Ignore rules do not
  /// apply here; see ignored.
  Result<Entry::State> worktree(const std::string& path);

  /// The staging state of one path: HEAD's tree against the index.
  Result<Entry::State> staged_state(const std::string& path);

  /// Whether the ignore rules (".gitignore" files, info/exclude and
  /// core.excludesFile) match path.
  Result<bool> ignored(const std::string& path);

  /// The index against the whole working tree. ".git" entries at any depth
  /// are left out, so are special files; untracked files that the ignore
  /// rules match are dropped. done names a top-level path already compared
  /// by worktree, which the walk skips. Returns false when the sink stopped.
  Result<bool> walk(const Sink& sink, const std::string& done = {});

  git_index* index() const { return index_.get(); }

 private:
  Scan(Worktree& tree, ContentIds& ids) : tree_(tree), ids_(ids) {}

  /// The index entries of path: the stage-0 entry, or null, and whether
  /// the path is in conflict. Marks them as met by the walk.
  struct Found {
    const git_index_entry* entry = nullptr;
    bool conflict = false;
  };
  Found find(std::string_view path);
  /// The working-tree state of a path that has no file in the working tree.
  Entry::State absent(std::string_view path);

  Result<bool> walk_dir(const std::string& dir, const Sink& sink, const std::string& done);
  Result<Entry::State> compare(int dirfd, const char* name, const std::string& path,
                               const std::string& full, const struct stat& st);
  Result<bool> report_deleted(const Sink& sink);

  Worktree& tree_;
  ContentIds& ids_;
  git::Index index_;
  git::Tree head_;
  timespec measured_{};
  std::vector<char> met_;  // per index position: seen by the walk
};

}  // namespace vellumark::record
