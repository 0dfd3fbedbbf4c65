#pragma once
// The flat root tree: held as its git object bytes, edited one entry at a
// time, each edit reported as the byte range it replaced, so that the next
// tree can be stored as a delta against this one without searching for it.

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"

namespace vellumark::record {

/// How one tree's bytes became the next's: new bytes = old[0, at) +
/// new[at, at + inserted) + old[at + removed, end).
struct TreeEdit {
  size_t at = 0;
  size_t removed = 0;
  size_t inserted = 0;
};

/// One entry of a tree.
struct TreeEntry {
  uint32_t mode = 0;  ///< 0100644, 0100755, 0120000, 040000 for a directory, ...
  git_oid id{};
};

/// A root tree as its raw object bytes (what follows "tree N\0"), with the
/// offset of every entry, in git's tree order, beside them. A lookup is a
/// binary search over the offsets; an edit moves the bytes after the entry
/// once, and the offsets after it once when the entry's length changed.
class FlatTree {
 public:
  /// The empty tree.
  FlatTree() = default;

  /// The tree object id of repo, read whole from its object database.
  static Result<FlatTree> read(git_repository* repo, const git_oid& id);

  /// The tree whose object bytes are bytes; fails when they are not a
  /// sequence of well-formed entries.
  static Result<FlatTree> parse(std::string bytes);

  /// Sets the entry name (a plain name: not empty, no "/", not "." or ".."
  /// or ".git") to a file of mode (0100644, 0100755 or 0120000) and id:
  /// replaced where a file entry of that name is, inserted in git's tree
  /// order otherwise. Fails when a directory entry has that name. Gives the
  /// edit, or nothing when the entry was already so.
  Result<std::optional<TreeEdit>> set(std::string_view name, uint32_t mode, const git_oid& id);

  /// Removes the file entry name; nothing when there is none. A directory
  /// of that name is never removed.
  std::optional<TreeEdit> remove(std::string_view name);

  /// The entry name: a file's, or else a directory's; nothing when there is
  /// neither.
  std::optional<TreeEntry> find(std::string_view name) const;

  /// The number of entries.
  size_t size() const { return starts_.size(); }

  /// The object's bytes, without the "tree N\0" header.
  const std::string& bytes() const { return bytes_; }

 private:
  /// The index of the first entry that does not sort before name as a
  /// directory (is_dir) or as a file; found says whether it is that entry.
  size_t lower_bound(std::string_view name, bool is_dir, bool* found) const;
  /// The byte just past entry i.
  size_t end_of(size_t i) const;
  /// Adds delta to every entry offset from index i on.
  void shift(size_t i, ptrdiff_t delta);

  std::string bytes_;
  std::vector<size_t> starts_;  // offset of each entry in bytes_, in order
};

}  // namespace vellumark::record
