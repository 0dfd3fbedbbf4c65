#include "base/lines.h"

#include "base/redact.h"

namespace vellumark {
namespace {

/// "MESSAGE: cause", or MESSAGE alone when there is no cause.
std::string with_cause(std::string message, const std::optional<Failure>& cause) {
  if (!cause) return message;
  return message + ": " + cause->text();
}

}  // namespace

std::string line(const TaskEnd& end) {
  const std::string url = display(end.padurl);
  switch (end.kind) {
    case TaskEnd::Kind::updated:
      return "Updated " + url;
    case TaskEnd::Kind::unchanged:
      return "No changes recorded for " + url;
    case TaskEnd::Kind::removed:
      return "Skipping update of " + end.padfile + ", because pad has likely been removed from " + url;
    case TaskEnd::Kind::fetch_failed:
      return with_cause("Failed to get pad at " + url, end.cause);
    case TaskEnd::Kind::write_failed:
      return with_cause("Failed to write pad to file at " + end.padfile, end.cause);
    case TaskEnd::Kind::status_failed:
      return with_cause("Failed to get status of " + end.padfile, end.cause);
    case TaskEnd::Kind::stage_failed:
      return with_cause("Failed to stage " + end.padfile, end.cause);
    case TaskEnd::Kind::commit_failed:
      return with_cause("Failed to commit " + end.padfile, end.cause);
  }
  return "";
}

namespace lines {

// A file name holds no "://", so display() only escapes its control bytes.
std::string removed_untracked(std::string_view name) { return "Removed untracked file " + display(name); }

// These three keep the texts their users' scripts know, without a ": "
// before some causes.
std::string no_working_directory(const Failure& cause) { return "Failed to get working directory " + cause.text(); }

std::string no_repository(std::string_view gitdir, const Failure& cause) {
  return "Failed to open git repo " + std::string(gitdir) + ": " + cause.text();
}

std::string no_worktree(const Failure& cause) { return "Failed to open git worktree " + cause.text(); }

std::string run_locked(std::string_view path, const Failure& cause) {
  return "Failed to lock git repo at " + std::string(path) + ": " + cause.text();
}

std::string no_repair(const Failure& cause) {
  return "Failed to complete the batch an interrupted run left: " + cause.text();
}

std::string maintenance_failed(const Failure& cause) {
  return "Failed to run git gc --auto to pack the repository: " + cause.text();
}

}  // namespace lines
}  // namespace vellumark
