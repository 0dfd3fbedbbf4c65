#pragma once
// The working-tree status. HEAD's tree against the index comes from libgit2,
// which hashes nothing for it; the index against the working tree is a walk of
// our own, so that content ids measured earlier in the run can be reused
// instead of hashing every rewritten pad file again for every task. Between
// tasks a Tracker keeps what the previous status found, so that a task pays
// for what changed since, not for the size of the tree.

#include <git2.h>
#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/git.h"
#include "record/record.h"
#include "record/watch.h"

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
/// comparison. A change of the filters is not noticed here: the Tracker
/// forgets the ids whenever the attributes may have changed.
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

  /// The paths measured within the clock tick of their change since the
  /// previous call: they are looked at again by the next status.
  std::vector<std::string> take_racy() { return std::exchange(racy_, {}); }

  /// Forgets every id (the filters may have changed).
  void clear() {
    known_.clear();
    forget_filters();
  }
  /// Forgets which paths no filter applies to (the attributes may have
  /// changed).
  void forget_filters() {
    unfiltered_.clear();
    top_unfiltered_.reset();
  }
  /// Whether it is known that no filter applies to any file of the top
  /// directory, and telling it; forgotten with the filters.
  const std::optional<bool>& top_unfiltered() const { return top_unfiltered_; }
  void set_top_unfiltered(bool none) { top_unfiltered_ = none; }

  /// The stat data that tell a file's content unchanged: equal stamps, taken
  /// outside the tick of the change, mean the same content.
  struct Stamp {
    dev_t dev;
    ino_t ino;
    mode_t mode;
    off_t size;
    timespec mtime;
    timespec ctime;
    bool operator==(const Stamp& other) const;
  };
  static Stamp stamp_of(const struct stat& st);

 private:
  struct Known {
    Stamp stamp;
    timespec measured;
    git_oid id;
  };
  /// Keeps id as path's content at stamp, measured at measured, and marks the
  /// measurement racy unless it is safe or confirms the previous one.
  std::optional<git_oid> remember(const std::string& path, const Stamp& stamp, timespec measured,
                                  const git_oid& id);

  /// Files at least this large are hashed by libgit2 as a stream rather than
  /// read whole, so that a pad of any size costs bounded memory.
  static constexpr off_t stream_threshold = 8 << 20;
  Result<std::optional<git_oid>> streamed_id(git_repository* repo, int dirfd, const char* name,
                                             const std::string& path, const std::string& full,
                                             const Stamp& stamp, timespec measured);

  std::unordered_map<std::string, Known> known_;
  // Paths that no filter applied to when they were last hashed: looking the
  // filters up costs more than hashing a small file. Forgotten with the ids.
  std::unordered_set<std::string> unfiltered_;
  std::optional<bool> top_unfiltered_;
  std::vector<std::string> racy_;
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

/// Rebuilds an index without conflicts in memory from its entries alone,
/// without what libgit2 keeps of the file's extensions (the tree cache,
/// resolve-undo records), so that writing it writes entries only. When an
/// entry cannot be added back, the file is read again and keeps them.
Result<void> entries_only(git_index* index);

/// Checks, before every write of index, each entry that is racily clean
/// against the index file as it stands (its file changed no earlier than the
/// index file was last written), and smudges those whose file may differ:
/// the recorded size is zeroed, so git hashes the file again. staged: the
/// path just staged, whose entry is as fresh as can be. libgit2 would hash
/// such files itself while writing, but only those not added since its last
/// read or write (entries_only adds them all), and when a fetch is rewriting
/// the file at that moment the read fails and libgit2 writes the entry as
/// clean. Conflicts, submodules and intent-to-add entries are left to it.
Result<void> smudge_racily_clean(git_index* index, std::string_view staged);

/// Resolves HEAD to its commit, following symbolic references. Gives an
/// empty handle when HEAD names a branch without commits, the only case that
/// counts as "no commit yet"; every other failure is a failure.
Result<git::Commit> head_commit(git_repository* repo);

/// What one status leaves for the next, so that a task's status costs what
/// changed since the previous task, not what the tree holds. Every answer
/// still equals a fresh status:
/// - the index is read again whenever the checksum that ends the file is not
///   the one of the index in memory (libgit2 and git always write an index
///   whole, checksum included, and rename it into place);
/// - HEAD's tree against the index is compared again whenever HEAD resolves
///   to another commit or the index was read or changed;
/// - the index against the working tree keeps the differences of the last
///   full walk, updated from change notifications (Watch) for the paths they
///   name, the pad file of each task, and the files measured within the tick
///   of their change; a full walk runs again whenever the notifications
///   cannot be trusted, the index was read again, or an exclude or
///   attributes file outside the tree changed.
struct Tracker {
  explicit Tracker(Worktree& tree);

  /// What the last status saw of a file whose change changes the ignore
  /// rules or the filters.
  struct Seen {
    bool exists = false;
    ContentIds::Stamp stamp{};
    bool uncertain = true;  // seen within the tick of its last change, or never
    /// Takes the file as it is now (st: its stat data, null when it does not
    /// exist) and tells whether it may differ from what was seen before.
    bool changed(const struct stat* st, timespec measured);
  };

  /// A file outside the working tree whose change changes the ignore rules
  /// or the filters: info/exclude, info/attributes, the user's excludes and
  /// attributes files.
  struct Source {
    std::string path;
    bool attributes = false;  // an attributes file, not an excludes file
    Seen seen;
  };

  bool durable = false;  // sync the index after writing it (see Recorder)
  bool autocrlf = true;  // core.autocrlf may convert line ends without attributes
  ContentIds ids;
  Watch watch;
  std::vector<Source> sources;

  git::Index index;          // the repository's index, kept between tasks
  bool index_known = false;  // index equals the file on disk
  bool index_plain = false;  // no conflict and no intent-to-add entry
  bool index_verified = false;  // every entry's object was seen to exist

  git_oid head_checked{};     // a HEAD commit whose tree was seen to exist
  git::Tree root;             // the last HEAD tree read, kept while HEAD has it
  git_oid root_id{};
  git::TreeBuilder builder;   // the root tree builder_id, entry by entry
  git_oid builder_id{};

  bool staged_known = false;  // staged holds HEAD's tree against the index
  git_oid staged_head{};      // ... for this HEAD commit (zero: none)
  std::vector<std::pair<std::string, Entry::State>> staged;

  /// The ".gitattributes" files the last walks met, by path, so that a walk
  /// without notifications tells when one appeared, changed or went away.
  std::unordered_map<std::string, Seen> attributes_files;

  bool trusted = false;  // worktree holds the index against the working tree
  std::map<std::string, Entry::State, std::less<>> worktree;
  std::unordered_set<std::string> pending;  // paths to look at again
};

/// One status of the working tree, over the index and HEAD as they are on
/// disk when it starts. Short-lived: one per task, under the commit lock.
class Scan {
 public:
  /// Reads the index afresh (a failed read is a failure, never an empty
  /// index) and resolves HEAD to its tree (none on a branch without commits).
  static Result<Scan> open(Worktree& tree, Tracker& tracker, Clock clock);
  /// For worktree alone: reads the index afresh, and leaves HEAD, the change
  /// notifications and the sources outside the tree to the next open, whose
  /// answers stay exact (ids measured under filters that changed meanwhile
  /// are forgotten there).
  static Result<Scan> open_index(Worktree& tree, Tracker& tracker, Clock clock);

  /// HEAD's tree against the index. Returns false when the sink stopped it.
  Result<bool> staged(const Sink& sink);

  /// The index against the working tree for one path: unchanged, modified,
  /// deleted, or untracked for a file the index lacks. A path that is neither
  /// in the index nor in the working tree is unchanged. Ignore rules do not
  /// apply here; see ignored.
  Result<Entry::State> worktree(const std::string& path);

  /// Whether the Tracker's comparison of HEAD's tree with the index holds for
  /// this scan's HEAD and the index as it is, which has no conflict and no
  /// intent-to-add entry.
  bool staged_current() const;

  /// The staging state of one path: HEAD's tree against the index.
  Result<Entry::State> staged_state(const std::string& path);

  /// Whether the ignore rules (".gitignore" files, info/exclude and
  /// core.excludesFile) match path.
  Result<bool> ignored(const std::string& path);

  /// The index against the whole working tree. ".git" entries at any depth
  /// are left out, so are special files; untracked files that the ignore
  /// rules match are dropped. done names a top-level path already compared
  /// by worktree, with the state it found (ignore rules applied), which is
  /// not compared again. Returns false when the sink stopped.
  Result<bool> walk(const Sink& sink, const std::string& done = {},
                    Entry::State done_state = Entry::State::unchanged);

  git_index* index() const { return tracker_.index.get(); }
  const git_oid& head_id() const { return head_id_; }
  const git_oid& head_tree_id() const { return head_tree_id_; }

  /// The id of HEAD's root tree with the top-level entry name as the index
  /// holds it now (removed when the index has none), stored when it is a new
  /// tree. Equals the root tree built from the whole index when the index
  /// differs from HEAD's tree in name alone.
  Result<git_oid> root_with(const std::string& name);

 private:
  Scan(Worktree& tree, Tracker& tracker) : tree_(tree), tracker_(tracker), ids_(tracker.ids) {}

  Result<void> sync_index();
  void check_sources();
  void check_top_filters();
  Result<void> full_walk(const std::string& done);
  Result<Entry::State> visible(const std::string& path);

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
  /// Forgets every id measured when dir's ".gitattributes" (present: in its
  /// listing) differs from what the last walk met.
  void check_attributes(const std::string& dir, int dirfd, bool present);
  Result<Entry::State> compare(int dirfd, const char* name, const std::string& path,
                               const std::string& full, const struct stat& st);
  Result<bool> report_deleted(const Sink& sink);

  Worktree& tree_;
  Tracker& tracker_;
  ContentIds& ids_;
  Result<git_tree*> head_tree();  // HEAD's tree, read on first use; null when none

  git_oid head_id_{};  // zero on a branch without commits
  git_oid head_tree_id_{};
  timespec measured_{};
  std::vector<char> met_;  // per index position: seen by the walk
};

}  // namespace vellumark::record
