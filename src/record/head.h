#pragma once
// Moving the reference that HEAD names, without a reflog entry.

#include <git2.h>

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
Result<void> move_head(git_repository* repo, const git_oid& id);

}  // namespace vellumark::record
