#pragma once
// Replacing a pad file whole or not at all, and never through a link.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/fd.h"

namespace vellumark::fetch {

/// A pad file being replaced. The new text goes into a temporary file in
/// the top directory, which is renamed over the pad file only once the
/// whole body has arrived: a fetch that fails half way leaves the pad file
/// as it was, never a damaged copy of the pad. A symbolic link at the pad
/// file's path is never written through, and a file with a second hard link
/// is refused, so nothing outside the pad file itself ever changes.
///
/// Lifecycle: open(), then write to fd() and close(); then replace() once
/// the body is complete. A PadFile destroyed before replace() removes its
/// temporary file. One killed meanwhile leaves it behind, for
/// remove_leftovers() at the next run's start.
class PadFile {
 public:
  PadFile() = default;
  ~PadFile();
  PadFile(const PadFile&) = delete;
  PadFile& operator=(const PadFile&) = delete;

  /// Checks what stands at padfile (a plain file name) in the directory
  /// top and makes the temporary file. A new pad file gets the permission
  /// bits 0666 less the umask; an existing one keeps its bits, and its
  /// owner where this process may set it. Fails with "open PADPATH:
  /// reason", the reason "is a symbolic link", "has N links", "is not a
  /// regular file" or the system's.
  Result<void> open(std::string_view top, std::string_view padfile);

  /// The temporary file while it is open, else -1.
  int fd() const { return file_.get(); }

  /// Closes the temporary file: 0, or the error of a failed close.
  int close() { return file_.close(); }

  /// Renames the temporary file over the pad file, unless a symbolic link
  /// stands there by now. Fails with "rename PADPATH: reason" or as open().
  Result<void> replace();

  /// Puts content, whole, at padfile in top, with the checks of open():
  /// a pad file that already holds exactly content is left as it is, its
  /// stat data too (so that the change test finds it clean, with no hash);
  /// otherwise content goes into a temporary file renamed over it. For
  /// bodies short enough to be held in memory. Fails as open() and
  /// replace(), or with "write PADPATH: reason".
  Result<void> put_whole(std::string_view top, std::string_view padfile, std::string_view content);

  /// Removes what killed runs left of their temporary files in top.
  /// Holding the run's lock, none of them is in use.
  static void remove_leftovers(std::string_view top);

 private:
  /// What stands at the pad file's path: fine when it is absent or a
  /// regular file with one link (st then holds its stat data, else its
  /// st_nlink is 0).
  Result<void> check(struct stat& st) const;
  /// Opens top and checks padfile there, as open() does.
  Result<void> look(std::string_view top, std::string_view padfile, struct stat& st);
  /// Makes the temporary file for the pad file whose stat data are st.
  Result<void> make_temporary(const struct stat& st);
  /// Whether the pad file, whose stat data are st, holds exactly content.
  bool holds(const struct stat& st, std::string_view content) const;
  void discard();

  Fd dir_;  // the top directory
  Fd file_;
  std::string padfile_, padpath_, tmp_;
};

}  // namespace vellumark::fetch
