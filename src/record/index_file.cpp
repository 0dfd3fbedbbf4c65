#include "record/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "record/blob.h"
#include "record/head.h"

namespace vellumark::record {
namespace {

/// The modification time of the file at path, or zero when there is none.
timespec file_time(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return timespec{0, 0};
  return st.st_mtim;
}

/// Whether e changed no earlier than an index file changed at stamp: git
/// then cannot trust e's stat data and compares the content.
bool racily_clean(const git_index_entry& e, timespec stamp) {
  static const bool nsec = (git_libgit2_features() & GIT_FEATURE_NSEC) != 0;
  if (stamp.tv_sec == 0 || e.mode == GIT_FILEMODE_COMMIT) return false;
  if (e.mtime.seconds != stamp.tv_sec || !nsec) return e.mtime.seconds >= stamp.tv_sec;
  return e.mtime.nanoseconds >= static_cast<uint32_t>(stamp.tv_nsec);
}

/// Whether e's file still has the stat data and the content that e recorded.
/// A read cut short by a rewrite going on counts as different.
bool still_as_staged(git_repository* repo, const std::string& top, const git_index_entry& e) {
  if (e.mode != GIT_FILEMODE_BLOB && e.mode != GIT_FILEMODE_BLOB_EXECUTABLE) return false;
  const std::string full = top + "/" + e.path;
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto same_time = [](const git_index_time& t, const timespec& ts) {
    return t.seconds == static_cast<int32_t>(ts.tv_sec) && t.nanoseconds == static_cast<uint32_t>(ts.tv_nsec);
  };
  if (!same_time(e.mtime, st.st_mtim) || !same_time(e.ctime, st.st_ctim) ||
      e.file_size != static_cast<uint32_t>(st.st_size) || e.ino != static_cast<uint32_t>(st.st_ino)) {
    return false;
  }
  git_oid id;
  if (git_repository_hashfile(&id, repo, e.path, GIT_OBJECT_BLOB, nullptr) < 0) {
    git_error_clear();
    return false;
  }
  return git_oid_equal(&id, &e.id);
}

/// Copies the entries of from into to, which is cleared first. Once the
/// copy is written as the newer index file, git trusts the stat data of
/// entries that were racily clean against the old one (changed at written,
/// the old file's time, or later): each such entry whose file may differ is
/// smudged in the copy, its recorded size set to 0, so that git compares the
/// content, as git itself does before it writes an index.
Result<void> copy_smudged(git_repository* repo, const std::string& top, git_index* from, timespec written,
                          git_index* to) {
  if (git_index_clear(to) < 0) return git::last_failure();
  size_t n = git_index_entrycount(from);
  for (size_t i = 0; i < n; ++i) {
    git_index_entry e = *git_index_get_byindex(from, i);
    if (GIT_INDEX_ENTRY_STAGE(&e) == 0 && !(e.flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) &&
        e.file_size != 0 && racily_clean(e, written) && !still_as_staged(repo, top, e)) {
      e.file_size = 0;
    }
    if (git_index_add(to, &e) < 0) return git::last_failure();
  }
  return {};
}

/// Syncs path (a file, or a directory with O_DIRECTORY) to disk.
Result<void> sync(const std::string& path, int flags) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (fd.get() < 0) return system_failure("open", path, errno);
  if (::fsync(fd.get()) != 0) return system_failure("fsync", path, errno);
  return {};
}

git_index_time index_time(const timespec& t) {
  return git_index_time{static_cast<int32_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec)};
}

}  // namespace

size_t IndexFile::OidHash::operator()(const git_oid& id) const {
  size_t h;
  std::memcpy(&h, id.id, sizeof h);
  return h;
}

IndexFile::IndexFile(git_repository* repo, std::string top, bool durable)
    : repo_(repo),
      top_(std::move(top)),
      path_(std::string(git_repository_path(repo)) + "index"),
      lock_(path_ + ".lock"),
      scratch_(std::string(git_repository_path(repo)) + "vellumark-index"),
      durable_(durable) {}

IndexFile::~IndexFile() { unlock(); }

Result<git_index*> IndexFile::current(bool* reloaded) {
  if (reloaded) *reloaded = false;
  if (!index_) {
    if (git_index_open(index_.out(), path_.c_str()) < 0) return git::last_failure();
    dirty_ = false;
    if (reloaded) *reloaded = true;
  } else {
    git_oid before = checksum_;
    if (git_index_read(index_.get(), dirty_ ? 1 : 0) < 0) {
      dirty_ = true;
      return git::last_failure();
    }
    dirty_ = false;
    const git_oid* now = git_index_checksum(index_.get());
    if (reloaded && now != nullptr && !git_oid_equal(&before, now)) *reloaded = true;
  }
  const git_oid* sum = git_index_checksum(index_.get());
  if (sum != nullptr) git_oid_cpy(&checksum_, sum);
  return index_.get();
}

Result<void> IndexFile::lock() {
  Fd fd(::open(lock_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    if (errno == EEXIST) return write_failure(GIT_ELOCKED, path_);
    return system_failure("create", lock_, errno);
  }
  locked_ = true;
  return {};
}

Result<void> IndexFile::set(const std::string& path, const FileId& f, const git_oid& id) {
  git_index_entry e{};
  e.ctime = index_time(f.st.st_ctim);
  e.mtime = index_time(f.st.st_mtim);
  e.dev = static_cast<uint32_t>(f.st.st_dev);
  e.ino = static_cast<uint32_t>(f.st.st_ino);
  e.mode = f.mode;
  e.uid = f.st.st_uid;
  e.gid = f.st.st_gid;
  e.file_size = static_cast<uint32_t>(f.st.st_size);
  e.id = id;
  e.path = path.c_str();
  dirty_ = true;
  if (git_index_add(index_.get(), &e) < 0) return git::last_failure();
  stored_.insert(id);
  return {};
}

Result<void> IndexFile::remove(const std::string& path) {
  if (git_index_get_bypath(index_.get(), path.c_str(), 0) == nullptr) return Failure("entry not found");
  dirty_ = true;
  if (git_index_remove_bypath(index_.get(), path.c_str()) < 0) return git::last_failure();
  return {};
}

Result<void> IndexFile::verify() {
  git_index* index = index_.get();
  git::Odb odb;
  size_t n = git_index_entrycount(index);
  for (size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (e->mode == GIT_FILEMODE_COMMIT || GIT_INDEX_ENTRY_STAGE(e) != 0 || stored_.contains(e->id)) continue;
    if (!odb && git_repository_odb(odb.out(), repo_) < 0) return git::last_failure();
    if (!git_odb_exists(odb.get(), &e->id)) {
      char hex[GIT_OID_HEXSZ + 1];
      git_oid_tostr(hex, sizeof hex, &e->id);
      return Failure(std::string("object not found for ") + e->path + ": " + hex);
    }
    stored_.insert(e->id);
  }
  return {};
}

Result<void> IndexFile::write() {
  git_index* index = index_.get();
  // libgit2 writes an index only through a lock file of its own beside the
  // index's path, and "index.lock" is ours already: the new index is written
  // at a scratch path of this tool's and then renamed over the lock file.
  // Nobody else uses that path while this run holds the lock, so what a
  // killed run left there is removed.
  ::unlink((scratch_ + ".lock").c_str());
  if (!writer_) {
    ::unlink(scratch_.c_str());
    if (git_index_open(writer_.out(), scratch_.c_str()) < 0) return git::last_failure();
  }
  if (Result<void> copied = copy_smudged(repo_, top_, index, file_time(path_), writer_.get()); !copied) {
    return copied;
  }
  if (git_index_write(writer_.get()) < 0) return git::last_failure();
  if (durable_) {
    if (Result<void> synced = sync(scratch_, 0); !synced) return synced;
  }
  if (::rename(scratch_.c_str(), lock_.c_str()) != 0) return system_failure("rename", scratch_, errno);
  const git_oid* sum = git_index_checksum(writer_.get());
  if (sum != nullptr) git_oid_cpy(&checksum_, sum);
  // The copy is needed only while it is written.
  git_index_clear(writer_.get());
  return {};
}

Result<void> IndexFile::commit() {
  if (::rename(lock_.c_str(), path_.c_str()) != 0) return system_failure("rename", lock_, errno);
  locked_ = false;
  dirty_ = false;  // the file holds what is in memory
  if (durable_) return sync(std::string(git_repository_path(repo_)), O_DIRECTORY);
  return {};
}

void IndexFile::unlock() {
  if (locked_) ::unlink(lock_.c_str());
  locked_ = false;
}

}  // namespace vellumark::record
