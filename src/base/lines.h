#pragma once
// Every text of the log, rendered in one place: how a pad's task ended, and
// the lines of start-up, the clean-up and maintenance.

#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace vellumark {

/// How one pad's task ended, with what its log line names.
struct TaskEnd {
  enum class Kind {
    updated,        ///< committed
    unchanged,      ///< fetched and rewritten, nothing to commit
    removed,        ///< 404, 410 or a body too short: skipped
    fetch_failed,   ///< the request failed
    write_failed,   ///< the pad file could not be opened or written
    status_failed,  ///< the repository could not be read
    stage_failed,   ///< the pad file could not be staged
    commit_failed,  ///< the commit could not be made or published
  };
  Kind kind = Kind::unchanged;
  std::string padurl;            ///< as read; shown redacted
  std::string padfile;           ///< the pad file name
  std::optional<Failure> cause;  ///< set for the failures
};

/// The task's log line, e.g. "Updated URL" or "Failed to stage FILE: cause".
std::string line(const TaskEnd& end);

namespace lines {

/// After the last task, for each file the clean-up removed.
std::string removed_untracked(std::string_view name);
/// Fatal lines of start-up.
std::string no_working_directory(const Failure& cause);
std::string no_repository(std::string_view gitdir, const Failure& cause);
std::string no_worktree(const Failure& cause);
std::string run_locked(std::string_view path, const Failure& cause);
/// Fatal at start-up: what a killed run left half published cannot be
/// completed.
std::string no_repair(const Failure& cause);
/// After a run whose maintenance could not be run or failed.
std::string maintenance_failed(const Failure& cause);

}  // namespace lines
}  // namespace vellumark
