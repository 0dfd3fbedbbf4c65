#pragma once
// The repository's index file, read and written as git does it: kept in
// memory and read again whenever the file changed, and written only under
// "index.lock", which is taken before the index is read for the write.

#include <git2.h>

#include <string>
#include <unordered_set>

#include "base/failure.h"
#include "base/git.h"
#include "record/blob.h"

namespace vellumark::record {

class IndexFile {
 public:
  /// The index of repo, whose working tree's top directory is top. durable:
  /// the index file and its directory are synced before the write counts.
  IndexFile(git_repository* repo, std::string top, bool durable);
  ~IndexFile();
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;

  /// The index as its file holds it now, read again when the file changed
  /// or the copy in memory was changed and not written. A failed read is a
  /// failure, never an empty index. Sets reloaded when it read the file.
  Result<git_index*> current(bool* reloaded = nullptr);

  /// The index in memory, as current() or staging left it.
  git_index* get() const { return index_.get(); }

  /// Takes "index.lock", creating it exclusively as git does. When it exists
  /// the failure names it: another git is at work, or a killed one left it.
  Result<void> lock();

  /// Sets path's entry in the index in memory to the measured file f, whose
  /// content is stored as the blob id; with the lock held.
  Result<void> set(const std::string& path, const FileId& f, const git_oid& id);

  /// Removes path's entry from the index in memory ("entry not found" when
  /// there is none); with the lock held.
  Result<void> remove(const std::string& path);

  /// Whether the index in memory differs from its file.
  bool changed() const { return dirty_; }

  /// Checks that every object the index in memory names is stored; an id
  /// seen once is not looked up again.
  Result<void> verify();

  /// Writes the index in memory into the lock file, racily clean entries
  /// smudged first, in version 2 (3 where entries need it) with the entries
  /// alone. Nothing is visible until commit().
  Result<void> write();

  /// Renames the written lock file over the index and gives up the lock.
  Result<void> commit();

  /// Gives up the lock without changing the index file (removing the lock
  /// file while it is ours); the copy in memory is read again next time.
  void unlock();

  /// The checksum of the index file as last read or written.
  git_oid checksum() const { return checksum_; }

 private:
  git_repository* repo_;
  std::string top_;
  std::string path_;     // .../index
  std::string lock_;     // .../index.lock
  std::string scratch_;  // where libgit2 writes the new index before it becomes the lock file
  bool durable_;
  git::Index index_;    // the index file's content
  git::Index writer_;   // bound to scratch_: a copy of index_'s entries, to write
  bool dirty_ = false;  // index_ differs from its file
  bool locked_ = false;
  git_oid checksum_{};
  struct OidHash {
    size_t operator()(const git_oid& id) const;
  };
  struct OidEqual {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
  };
  std::unordered_set<git_oid, OidHash, OidEqual> stored_;
};

}  // namespace vellumark::record
