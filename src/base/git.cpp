#include "base/git.h"

#include <string_view>

namespace vellumark::git {

Failure last_failure() {
  const git_error* e = git_error_last();
  if (e == nullptr || e->message == nullptr || e->message[0] == '\0') {
    return Failure("unknown libgit2 error");
  }
  // Some messages end in ": " and a system reason that was empty.
  std::string_view text = e->message;
  while (!text.empty() && (text.back() == ' ' || text.back() == ':')) text.remove_suffix(1);
  return Failure(std::string(text.empty() ? "unknown libgit2 error" : text));
}

std::string hex(const git_oid& id) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return buf;
}

void init() { git_libgit2_init(); }

}  // namespace vellumark::git
