/*
 * Turns libgit2's error state, ids and paths into the program's own values.
 */
#include "base/git.h"

#include <string_view>

namespace vellumark::git {

// Call it straight after the failing call, before another libgit2 call can replace the thread's
// error.
Failure last_failure(int err) {
  const git_error* e = git_error_last();
  std::string_view text = e != nullptr && e->message != nullptr ? e->message : "";
  // Some messages end in ": " and a system reason that was empty.
  const size_t full = text.size();
  while (!text.empty() && (text.back() == ' ' || text.back() == ':')) text.remove_suffix(1);
  if (text.empty()) return Failure(err != 0 ? reason(err) : "unknown libgit2 error");
  // Text was trimmed, so err supplies the lost reason: "cannot open: " with ENOENT becomes "cannot
  // open: no such file or directory".
  if (text.size() < full && err != 0) return Failure(std::string(text), Failure(reason(err)));
  return Failure(std::string(text));
}

std::string hex(const git_oid& id) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return buf;
}

std::string objects_dir(git_repository* repo) { return std::string(git_repository_commondir(repo)) + "objects"; }

void init() { git_libgit2_init(); }

}  // namespace vellumark::git
