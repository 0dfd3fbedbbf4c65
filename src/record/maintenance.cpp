#include "record/maintenance.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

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
  // git gc detaches and may outlive this run: it must not hold a descriptor
  // this process inherited, such as the lock of a cron line's flock, which
  // would keep the next run from starting.
  posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
  // The repository this run opened, whatever GIT_DIR or the current
  // directory would name.
  std::string dir = std::string("--git-dir=") + git_repository_path(tree.repo.get());
  char* argv[] = {const_cast<char*>("git"), dir.data(), const_cast<char*>("gc"), const_cast<char*>("--auto"),
                  const_cast<char*>("--quiet"), nullptr};
  // Without the variables that point git at another repository's parts.
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view var(*e);
    bool elsewhere = false;
    for (std::string_view name : {"GIT_DIR=", "GIT_WORK_TREE=", "GIT_COMMON_DIR=", "GIT_INDEX_FILE=",
                                  "GIT_OBJECT_DIRECTORY=", "GIT_ALTERNATE_OBJECT_DIRECTORIES="}) {
      elsewhere = elsewhere || var.substr(0, name.size()) == name;
    }
    if (!elsewhere) env.push_back(*e);
  }
  env.push_back(nullptr);
  pid_t pid;
  if (int err = posix_spawnp(&pid, "git", &files.actions, nullptr, argv, env.data()); err != 0) {
    if (err == ENOENT) return Failure("git not found");
    return Failure(reason(err));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Failure(reason(errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Failure("git exited with status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
  }
  return {};
}

}  // namespace vellumark::record
