#include "base/git.h"

namespace vellumark::git {

Failure last_failure() {
  const git_error* e = git_error_last();
  if (e == nullptr || e->message == nullptr || e->message[0] == '\0') {
    return Failure("unknown libgit2 error");
  }
  return Failure(e->message);
}

void init() { git_libgit2_init(); }

}  // namespace vellumark::git
