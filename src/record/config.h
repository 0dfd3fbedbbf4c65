#pragma once
// What the repository's configuration asks of recording.

#include <git2.h>

namespace vellumark::record {

/// Whether writes must survive a power cut, as git reads it:
/// core.fsyncObjectFiles true, or core.fsync naming loose objects,
/// references or the index, alone or in a group ("objects", "committed",
/// "added", "all"). Entries of core.fsync add to git's default (which has
/// none of these), "-NAME" takes one away and "none" clears the list.
bool wants_durable(git_repository* repo);

/// core.fileMode: whether the executable bit of files counts.
bool trusts_mode(git_repository* repo);

}  // namespace vellumark::record
