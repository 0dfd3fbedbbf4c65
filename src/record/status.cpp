#include "record/status.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vellumark::record {
namespace {

using FilterList = git::Handle<git_filter_list, git_filter_list_free>;

/// A file descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

/// A git_buf filled by libgit2 and disposed of here.
struct Buf {
  git_buf buf = GIT_BUF_INIT;
  Buf() = default;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { git_buf_dispose(&buf); }
};

long long nanos(timespec t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

/// The step of the file system's timestamps, guessed from one change time:
/// a file system that keeps whole seconds reports round seconds (FAT keeps
/// two), one that keeps microseconds reports round microseconds. A guess
/// that comes out too large only costs an extra hash.
long long timestamp_step(timespec t) {
  if (t.tv_nsec == 0) return 2'000'000'000;
  long long step = 1;
  for (long n = t.tv_nsec; n % 10 == 0; n /= 10) step *= 10;
  return step;
}

/// The git mode of a working-tree file.
uint32_t git_mode(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return GIT_FILEMODE_LINK;
  return (st.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
}

/// The git mode of an index entry, regular files normalised as git does.
uint32_t git_mode(const git_index_entry& e) {
  if (S_ISREG(e.mode)) return (e.mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  return e.mode;
}

/// Reads the whole regular file name below dirfd as its bytes stand: another
/// task may truncate and rewrite it meanwhile, which gives some version of
/// its content, never a failure. Gives nothing when the file is gone or has
/// become something else than a regular file.
Result<std::optional<std::string>> read_file(int dirfd, const char* name, const std::string& full) {
  Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return std::optional<std::string>();
    return system_failure("open", full, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return system_failure("stat", full, errno);
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure("read", full, errno);
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

/// The target of the symbolic link name below dirfd, or nothing when it is
/// gone or no longer a link.
Result<std::optional<std::string>> read_link(int dirfd, const char* name, const std::string& full) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name, target.data(), target.size());
    if (n < 0) {
      if (errno == ENOENT || errno == EINVAL) return std::optional<std::string>();
      return system_failure("readlink", full, errno);
    }
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return std::optional<std::string>(std::move(target));
    }
    target.resize(target.size() * 2);
  }
}

/// The blob id of content as staging would store it for path: the
/// ".gitattributes" filters (text, eol, ident) applied, as git_repository_hashfile
/// and git's status do.
Result<git_oid> blob_id(git_repository* repo, const std::string& path, const std::string& content,
                        bool filtered) {
  git_oid id;
  FilterList filters;
  if (filtered && git_filter_list_load(filters.out(), repo, nullptr, path.c_str(), GIT_FILTER_TO_ODB,
                                       GIT_FILTER_ALLOW_UNSAFE) < 0) {
    return git::last_failure();
  }
  if (!filters) {
    if (git_odb_hash(&id, content.data(), content.size(), GIT_OBJECT_BLOB) < 0) return git::last_failure();
    return id;
  }
  Buf out;
  if (git_filter_list_apply_to_buffer(&out.buf, filters.get(), content.data(), content.size()) < 0 ||
      git_odb_hash(&id, out.buf.ptr, out.buf.size, GIT_OBJECT_BLOB) < 0) {
    return git::last_failure();
  }
  return id;
}

Entry::State delta_state(git_delta_t status) {
  switch (status) {
    case GIT_DELTA_ADDED: return Entry::State::added;
    case GIT_DELTA_DELETED: return Entry::State::deleted;
    default: return Entry::State::modified;
  }
}

}  // namespace

timespec coarse_now() {
  timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// --- ContentIds

bool ContentIds::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && mode == o.mode && size == o.size && nanos(mtime) == nanos(o.mtime) &&
         nanos(ctime) == nanos(o.ctime);
}

ContentIds::Stamp ContentIds::stamp_of(const struct stat& st) {
  return Stamp{st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim, st.st_ctim};
}

Result<std::optional<git_oid>> ContentIds::id(git_repository* repo, int dirfd, const char* name,
                                              const std::string& path, const std::string& full,
                                              const struct stat& st, timespec measured) {
  Stamp stamp = stamp_of(st);
  if (auto it = known_.find(path); it != known_.end()) {
    const Known& k = it->second;
    if (k.stamp == stamp && nanos(k.stamp.ctime) + timestamp_step(k.stamp.ctime) <= nanos(k.measured)) {
      return std::optional<git_oid>(k.id);
    }
  }
  bool link = S_ISLNK(st.st_mode);
  if (!link && st.st_size >= stream_threshold) return streamed_id(repo, dirfd, name, path, full, stamp, measured);
  auto content = link ? read_link(dirfd, name, full) : read_file(dirfd, name, full);
  if (!content) return std::move(content).failure();
  if (!*content) {
    known_.erase(path);
    return std::optional<git_oid>();
  }
  ++hashed_;
  Result<git_oid> id = blob_id(repo, path, **content, !link);
  if (!id) return std::move(id).failure();
  known_[path] = Known{stamp, measured, *id};
  return std::optional<git_oid>(*id);
}

Result<std::optional<git_oid>> ContentIds::streamed_id(git_repository* repo, int dirfd, const char* name,
                                                       const std::string& path, const std::string& full,
                                                       const Stamp& stamp, timespec measured) {
  // libgit2 reads exactly the size it found, so a read fails when another
  // task rewrites the file meanwhile: look again, and after a few tries count
  // the file as changed, with an id that matches nothing.
  for (int attempt = 0; attempt < 3; ++attempt) {
    git_oid id;
    if (git_repository_hashfile(&id, repo, path.c_str(), GIT_OBJECT_BLOB, nullptr) == 0) {
      ++hashed_;
      if (attempt == 0) known_[path] = Known{stamp, measured, id};
      return std::optional<git_oid>(id);
    }
    struct stat now;
    if (::fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        known_.erase(path);
        return std::optional<git_oid>();
      }
      return system_failure("stat", full, errno);
    }
    if (!S_ISREG(now.st_mode)) return std::optional<git_oid>();
  }
  known_.erase(path);
  git_oid in_flux;
  std::memset(&in_flux, 0, sizeof in_flux);
  return std::optional<git_oid>(in_flux);
}

// --- HEAD

Result<git::Commit> head_commit(git_repository* repo) {
  git::Reference head;
  int rc = git_repository_head(head.out(), repo);
  if (rc == GIT_EUNBORNBRANCH) return git::Commit();
  if (rc < 0) return git::last_failure();
  git::Object commit;
  if (git_reference_peel(commit.out(), head.get(), GIT_OBJECT_COMMIT) < 0) return git::last_failure();
  return git::Commit(reinterpret_cast<git_commit*>(commit.release()));
}

// --- Scan

Result<Scan> Scan::open(Worktree& tree, ContentIds& ids, Clock clock) {
  Scan scan(tree, ids);
  // The moment against which this scan's measurements are judged, taken
  // before the first file is examined.
  scan.measured_ = clock();
  if (git_repository_index(scan.index_.out(), tree.repo.get()) < 0 ||
      git_index_read(scan.index_.get(), 1) < 0) {
    return git::last_failure();
  }
  Result<git::Commit> head = head_commit(tree.repo.get());
  if (!head) return std::move(head).failure();
  if (*head && git_commit_tree(scan.head_.out(), head->get()) < 0) return git::last_failure();
  return scan;
}

Result<bool> Scan::staged(const Sink& sink) {
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE;
  git::Diff diff;
  if (git_diff_tree_to_index(diff.out(), tree_.repo.get(), head_.get(), index_.get(), &opts) < 0) {
    return git::last_failure();
  }
  size_t n = git_diff_num_deltas(diff.get());
  for (size_t i = 0; i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
    const char* path = d->status == GIT_DELTA_DELETED ? d->old_file.path : d->new_file.path;
    if (!sink(Change{path, Change::Side::staged, delta_state(d->status)})) return false;
  }
  return true;
}

Result<Entry::State> Scan::staged_state(const std::string& path) {
  Found found = find(path);
  git_tree_entry* raw = nullptr;
  int rc = head_ ? git_tree_entry_bypath(&raw, head_.get(), path.c_str()) : GIT_ENOTFOUND;
  std::unique_ptr<git_tree_entry, void (*)(git_tree_entry*)> in_head(raw, git_tree_entry_free);
  if (rc < 0 && rc != GIT_ENOTFOUND) return git::last_failure();
  if (found.conflict) return Entry::State::modified;
  if (!in_head) return found.entry ? Entry::State::added : Entry::State::unchanged;
  if (!found.entry) return Entry::State::deleted;
  bool same = git_oid_equal(git_tree_entry_id(in_head.get()), &found.entry->id) &&
              static_cast<uint32_t>(git_tree_entry_filemode(in_head.get())) == git_mode(*found.entry);
  return same ? Entry::State::unchanged : Entry::State::modified;
}

Result<bool> Scan::ignored(const std::string& path) {
  int ignored = 0;
  if (git_ignore_path_is_ignored(&ignored, tree_.repo.get(), path.c_str()) < 0) return git::last_failure();
  return ignored != 0;
}

Scan::Found Scan::find(std::string_view path) {
  Found found;
  size_t pos = 0;
  std::string key(path);
  if (git_index_find(&pos, index_.get(), key.c_str()) != 0) return found;
  // Entries of one path lie side by side, ordered by stage.
  while (pos > 0 && key == git_index_get_byindex(index_.get(), pos - 1)->path) --pos;
  size_t n = git_index_entrycount(index_.get());
  for (; pos < n; ++pos) {
    const git_index_entry* e = git_index_get_byindex(index_.get(), pos);
    if (key != e->path) break;
    if (pos < met_.size()) met_[pos] = 1;
    if (GIT_INDEX_ENTRY_STAGE(e) == 0) {
      found.entry = e;
    } else {
      found.conflict = true;
    }
  }
  return found;
}

Entry::State Scan::absent(std::string_view path) {
  Found found = find(path);
  if (found.conflict) return Entry::State::modified;
  return found.entry ? Entry::State::deleted : Entry::State::unchanged;
}

Result<Entry::State> Scan::compare(int dirfd, const char* name, const std::string& path,
                                   const std::string& full, const struct stat& st) {
  using State = Entry::State;
  Found found = find(path);
  if (found.conflict) return State::modified;
  if (!found.entry) return State::untracked;
  if (git_mode(*found.entry) != git_mode(st)) return State::modified;
  auto id = ids_.id(tree_.repo.get(), dirfd, name, path, full, st, measured_);
  if (!id) return std::move(id).failure();
  if (!*id) return State::deleted;  // gone while it was read
  return git_oid_equal(&**id, &found.entry->id) ? State::unchanged : State::modified;
}

Result<Entry::State> Scan::worktree(const std::string& path) {
  std::string full = tree_.top + "/" + path;
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return system_failure("lstat", full, errno);
    return absent(path);
  }
  // A directory or a special file in place of the file leaves the file gone.
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return absent(path);
  return compare(AT_FDCWD, full.c_str(), path, full, st);
}

Result<bool> Scan::walk(const Sink& sink, const std::string& done) {
  met_.assign(git_index_entrycount(index_.get()), 0);
  if (!done.empty()) find(done);
  Result<bool> more = walk_dir("", sink, done);
  if (!more || !*more) return more;
  return report_deleted(sink);
}

Result<bool> Scan::walk_dir(const std::string& dir, const Sink& sink, const std::string& done) {
  std::string full = dir.empty() ? tree_.top : tree_.top + "/" + dir.substr(0, dir.size() - 1);
  Dir d(::opendir(full.c_str()));
  if (!d) {
    // A directory that vanished since it was listed has no files left.
    if (errno == ENOENT || errno == ENOTDIR) return true;
    return system_failure("open", full, errno);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return system_failure("read", full, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == ".git") continue;
    if (dir.empty() && name == done) continue;
    names.emplace_back(name);
  }
  int dirfd = ::dirfd(d.get());
  for (const std::string& name : names) {
    std::string path = dir + name;
    std::string file = full + "/" + name;
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // vanished: counts as absent
      return system_failure("lstat", file, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      Found found = find(path);
      if (found.entry && found.entry->mode == GIT_FILEMODE_COMMIT) continue;  // a submodule: left as it is
      if (found.entry || found.conflict) {
        // A tracked file replaced by a directory.
        Entry::State state = found.conflict ? Entry::State::modified : Entry::State::deleted;
        if (!sink(Change{path, Change::Side::worktree, state})) return false;
      }
      size_t pos = 0;
      std::string sub = path + "/";
      if (git_index_find_prefix(&pos, index_.get(), sub.c_str()) != 0) {
        // Nothing tracked below: an ignored directory holds only ignored files.
        Result<bool> skip = ignored(sub);
        if (!skip) return skip;
        if (*skip) continue;
      }
      Result<bool> more = walk_dir(sub, sink, done);
      if (!more || !*more) return more;
      continue;
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;  // FIFO, socket, device: left out
    auto state = compare(dirfd, name.c_str(), path, file, st);
    if (!state) return std::move(state).failure();
    if (*state == Entry::State::unchanged) continue;
    if (*state == Entry::State::untracked) {
      Result<bool> skip = ignored(path);
      if (!skip) return skip;
      if (*skip) continue;
    }
    if (!sink(Change{path, Change::Side::worktree, *state})) return false;
  }
  return true;
}

Result<bool> Scan::report_deleted(const Sink& sink) {
  size_t n = met_.size();
  for (size_t pos = 0; pos < n; ++pos) {
    if (met_[pos]) continue;
    const git_index_entry* e = git_index_get_byindex(index_.get(), pos);
    Entry::State state = GIT_INDEX_ENTRY_STAGE(e) == 0 ? Entry::State::deleted : Entry::State::modified;
    // One report per path, also for the several entries of a conflict.
    while (pos + 1 < n && std::strcmp(git_index_get_byindex(index_.get(), pos + 1)->path, e->path) == 0) ++pos;
    if (!sink(Change{e->path, Change::Side::worktree, state})) return false;
  }
  return true;
}

}  // namespace vellumark::record
