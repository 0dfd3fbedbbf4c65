#pragma once
// Opening the pad file so that nothing is ever written outside the working
// tree, whatever stands at the pad file's path.

#include <string_view>

#include "base/failure.h"
#include "base/fd.h"

namespace vellumark::fetch {

/// Opens padfile (a plain file name) in the directory top for reading and
/// writing and truncates it. A new file gets the permission bits 0666 less
/// the umask; an existing one keeps its bits and owner. A symbolic link is
/// followed only to an existing file inside top and outside any ".git"
/// directory there. The file must be a regular file with one link, so that
/// a hard link cannot carry the text elsewhere.
///
/// The link's target is resolved first, then opened one element at a time
/// beneath a descriptor of top with O_NOFOLLOW, and checked with fstat once
/// open: a link swapped in after the check is refused, not followed.
///
/// Leaves the open file in file, or fails with "open PADPATH: reason" (file
/// closed then).
Result<void> open_pad_file(std::string_view top, std::string_view padfile, Fd& file);

}  // namespace vellumark::fetch
