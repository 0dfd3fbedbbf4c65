#include "record/maintenance.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

extern char** environ;

namespace vellumark::record {
namespace {

/// A posix_spawn_file_actions_t, destroyed with its owner.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

Result<void> maintain(const Worktree& tree) {
  FileActions files;
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&files.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::string top = tree.top;
  char* argv[] = {const_cast<char*>("git"), const_cast<char*>("-C"), top.data(), const_cast<char*>("gc"),
                  const_cast<char*>("--auto"), const_cast<char*>("--quiet"), nullptr};
  pid_t pid;
  if (int err = posix_spawnp(&pid, "git", &files.actions, nullptr, argv, environ); err != 0) {
    if (err == ENOENT) return Failure("Failed to run git gc --auto to pack the repository: git not found");
    return Failure("Failed to run git gc --auto to pack the repository", Failure(reason(err)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Failure("Failed to run git gc --auto to pack the repository", Failure(reason(errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Failure("git gc --auto failed with status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
  }
  return {};
}

}  // namespace vellumark::record
