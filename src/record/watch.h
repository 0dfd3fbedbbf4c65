#pragma once
// Change notifications for the working tree (inotify), so that a status can
// look again at only the paths that changed since the previous one instead
// of walking the whole tree for every task.

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/fd.h"

namespace vellumark::record {

/// Follows the changes of the working tree's files through inotify watches
/// on its directories.
///
/// Lifecycle: made when the Recorder is, before any pad file is written.
/// Watches are added by a full walk of the tree: begin(), then add() for
/// every directory the walk enters, before it lists it, then end(). Each
/// status first calls take(), which hands over the paths that the
/// notifications named since the previous call. take() returns false when
/// they cannot be trusted to name every change: the kernel's queue
/// overflowed, a watch could not be added, a watched directory went away,
/// a directory was created, moved or changed its attributes, or an ignore or
/// attributes file changed. The caller then walks the whole tree again. A
/// directory on a network or user-space file system, whose files can change
/// without a local notification, counts as a watch that could not be added,
/// so such a tree is walked for every status.
class Watch {
 public:
  /// top: the working tree's top directory. Without inotify, take() always
  /// returns false.
  explicit Watch(std::string top);

  /// Starts a full walk: every watch not added again before end() is removed.
  void begin();
  /// Watches dir, a directory below the top ("" for the top itself, else
  /// "a/b/").
  void add(const std::string& dir);
  /// Ends the walk. Returns false when some watch could not be added.
  bool end();

  /// Adds to paths every file path (relative to the top) that a notification
  /// named since the previous call. Sets attributes when a ".gitattributes"
  /// file changed. Returns false when the paths cannot be trusted.
  bool take(std::unordered_set<std::string>& paths, bool& attributes);

 private:
  std::string top_;
  Fd fd_;  // the inotify instance
  bool failed_ = false;                      // a watch of the last walk is missing
  bool lost_ = false;                        // an event since take() broke the trust
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> directory
  std::unordered_set<int> walked_;             // descriptors added by the current walk
};

}  // namespace vellumark::record
