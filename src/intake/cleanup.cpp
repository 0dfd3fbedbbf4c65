#include "intake/cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/lines.h"
#include "base/path.h"

namespace vellumark::intake {

Result<void> clean(const std::string& top, const std::vector<record::Entry>& status, Logger& log) {
  // The entries directly in top, in name order; what is a directory by now
  // stays.
  std::vector<std::string> names;
  for (const record::Entry& e : status) {
    if (e.worktree != record::Entry::State::untracked) continue;
    if (e.path.find('/') != std::string::npos || e.path == ".git" || e.path == "." || e.path == "..") continue;
    names.push_back(e.path);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) {
    const std::string path = join(top, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return system_failure("lstat", path, errno);
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0) return system_failure("remove", path, errno);
    log.log(lines::removed_untracked(name));
  }
  return {};
}

}  // namespace vellumark::intake
