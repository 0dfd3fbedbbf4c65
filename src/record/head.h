#pragma once
// Moving the reference that HEAD names, without a reflog entry.

#include <git2.h>

#include <string>

#include "base/failure.h"
#include "base/git.h"

namespace vellumark::record {

/// Sets the reference HEAD names (created when it does not exist yet), or
/// HEAD itself when detached, to id: a loose reference file "HEX\n" written
/// through a lock file, its previous value not compared, no reflog line.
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
Result<void> move_head(git_repository* repo, git::Repository& refs, const git_oid& id);

/// The failure of a libgit2 call that returned rc while writing the file
/// target through its lock file "TARGET.lock". When that lock file was
/// there already (GIT_ELOCKED), the cause names it and says what to do:
/// another git process may hold it, or a killed one left it behind, and
/// nobody can tell which, so it is never removed here. Otherwise libgit2's
/// own message.
Failure write_failure(int rc, const std::string& target);

}  // namespace vellumark::record
