#pragma once
// The commit object of one pad version: its message, the fixed identity and
// the trees built from the index.

#include <git2.h>

#include <string_view>

#include "base/failure.h"
#include "base/git.h"
#include "record/head.h"

namespace vellumark::record {

/// Stores the trees that index gives and a commit of them with the message
/// "Updated PADFILE from URL" under the fixed author, committer the same, at
/// the current time; its parent is head's commit, when it has one. Returns
/// the new commit's id; moving the reference is the caller's.
Result<git_oid> commit(Worktree& tree, git_index* index, const Head& head, std::string_view padfile,
                       std::string_view url);

}  // namespace vellumark::record
