#pragma once
// Resolving HEAD, and moving what it names by compare-and-swap, without a
// reflog entry.

#include <git2.h>

#include <string>

#include "base/failure.h"
#include "base/git.h"

namespace vellumark::record {

/// HEAD as one recording step found it: the reference it names, and that
/// reference's commit.
struct Head {
  std::string ref;  ///< "refs/heads/NAME" (or another ref HEAD names), or "HEAD" when detached
  git_oid id{};     ///< the commit; zero when ref has no commit yet
  git_oid tree{};   ///< the commit's root tree; zero when ref has no commit yet
  bool born() const { return !git_oid_is_zero(&id); }
};

/// Reads HEAD, following symbolic references. A branch that does not exist
/// yet has no commit; any other failure (a reference naming a missing
/// commit, say) is a failure.
Result<Head> resolve_head(git_repository* repo);

/// HEAD's root tree; none when HEAD has no commit yet.
Result<git::Tree> head_tree(git_repository* repo, const Head& head);

/// Moves head.ref from head.id to id, and only if it still holds head.id
/// (created only if it still does not exist when head has no commit): the
/// reference file "HEX\n" is written through its lock file, with no reflog
/// line. When another process moved it meanwhile nothing is written and the
/// failure says so.
///
/// libgit2 appends reflog lines whenever core.logallrefupdates is set, as
/// git init sets it. The shared repository keeps its own configuration,
/// which ignore rules and filters need; the update goes through a second
/// handle on the same git directory whose configuration is a small one held
/// in memory: core.logallrefupdates false, and the shared repository's
/// settings that the reference store reads (core.fsyncObjectFiles,
/// core.ignoreCase, core.precomposeUnicode) carried over.
/// refs is the second handle: opened here when empty, and worth keeping for
/// the next move (it reads the configuration and the git directory's layout
/// once).
Result<void> move_head(git_repository* repo, git::Repository& refs, const Head& head, const git_oid& id);

/// The failure of a libgit2 call that returned rc while writing the file
/// target through its lock file "TARGET.lock". When that lock file was
/// there already (GIT_ELOCKED), the cause names it and says what to do:
/// another git process may hold it, or a killed one left it behind, and
/// nobody can tell which, so it is never removed here. Otherwise libgit2's
/// own message.
Failure write_failure(int rc, const std::string& target);

}  // namespace vellumark::record
