#include "record/status.h"

#include "base/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vellumark::record {
namespace {

using FilterList = git::Handle<git_filter_list, git_filter_list_free>;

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

/// Whether a file changed at change may change again within the same tick
/// of the file system's timestamps as a measurement taken at measured.
bool racy(timespec change, timespec measured) { return nanos(change) + timestamp_step(change) > nanos(measured); }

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
/// and git's status do. With filtered false no filter is looked for; none
/// is set when no filter applies to path.
Result<git_oid> blob_id(git_repository* repo, const std::string& path, const std::string& content,
                        bool filtered, bool& none) {
  git_oid id;
  FilterList filters;
  if (filtered && git_filter_list_load(filters.out(), repo, nullptr, path.c_str(), GIT_FILTER_TO_ODB,
                                       GIT_FILTER_ALLOW_UNSAFE) < 0) {
    return git::last_failure();
  }
  none = filtered && !filters;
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
    if (k.stamp == stamp && !racy(k.stamp.ctime, k.measured)) {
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
  bool unfiltered = false;
  bool lookup = !link && !unfiltered_.contains(path) &&
                !(top_unfiltered_.value_or(false) && path.find('/') == std::string::npos);
  Result<git_oid> id = blob_id(repo, path, **content, lookup, unfiltered);
  if (!id) return std::move(id).failure();
  if (unfiltered) unfiltered_.insert(path);
  return remember(path, stamp, measured, *id);
}

std::optional<git_oid> ContentIds::remember(const std::string& path, const Stamp& stamp, timespec measured,
                                            const git_oid& id) {
  Known& k = known_[path];
  // A racy measurement is repeated by the next status; one that repeats the
  // previous measurement exactly confirms it.
  bool confirmed = k.stamp == stamp && git_oid_equal(&k.id, &id);
  if (!confirmed && racy(stamp.ctime, measured)) racy_.push_back(path);
  k = Known{stamp, measured, id};
  return id;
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
      if (attempt > 0) {
        // Hashed after a change that st does not show: measure it again.
        known_.erase(path);
        racy_.push_back(path);
        return std::optional<git_oid>(id);
      }
      return remember(path, stamp, measured, id);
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
  racy_.push_back(path);
  git_oid in_flux;
  std::memset(&in_flux, 0, sizeof in_flux);
  return std::optional<git_oid>(in_flux);
}

// --- Tracker

namespace {

/// The entries of a PATH-separated list of directories, each with name
/// appended.
void add_sources(std::vector<Tracker::Source>& out, git_config_level_t level, const char* name, bool attributes) {
  Buf dirs;
  if (git_libgit2_opts(GIT_OPT_GET_SEARCH_PATH, level, &dirs.buf) < 0 || dirs.buf.ptr == nullptr) return;
  std::string_view list(dirs.buf.ptr, dirs.buf.size);
  while (!list.empty()) {
    size_t end = list.find(GIT_PATH_LIST_SEPARATOR);
    std::string_view dir = list.substr(0, end);
    if (!dir.empty()) out.push_back(Tracker::Source{std::string(dir) + "/" + name, attributes, {}});
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
  }
}

}  // namespace

Tracker::Tracker(Worktree& tree) : watch(tree.top) {
  git_repository* repo = tree.repo.get();
  std::string common = git_repository_commondir(repo);
  sources.push_back(Source{common + "info/exclude", false, {}});
  sources.push_back(Source{common + "info/attributes", true, {}});
  git::Config config;
  Buf path;
  bool read = git_repository_config_snapshot(config.out(), repo) == 0;
  for (auto [key, xdg] : {std::pair{"core.excludesfile", "ignore"}, std::pair{"core.attributesfile", "attributes"}}) {
    git_buf_dispose(&path.buf);
    bool attributes = std::strcmp(xdg, "attributes") == 0;
    if (read && git_config_get_path(&path.buf, config.get(), key) == 0) {
      sources.push_back(Source{path.buf.ptr, attributes, {}});
    } else {
      add_sources(sources, GIT_CONFIG_LEVEL_XDG, xdg, attributes);
    }
  }
  add_sources(sources, GIT_CONFIG_LEVEL_SYSTEM, "gitattributes", true);
  // Without attributes, libgit2 converts line ends only when core.autocrlf
  // is true or input; unset counts as false.
  int on = 0;
  git_config_entry* entry = nullptr;
  if (read && git_config_get_entry(&entry, config.get(), "core.autocrlf") == GIT_ENOTFOUND) {
    autocrlf = false;
  } else if (read && entry != nullptr && git_config_get_bool(&on, config.get(), "core.autocrlf") == 0) {
    autocrlf = on != 0;
  }
  git_config_entry_free(entry);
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

namespace {

/// The modification time of index's file, or zero when it has none.
timespec index_file_time(git_index* index) {
  struct stat st;
  const char* path = git_index_path(index);
  if (path == nullptr || ::lstat(path, &st) != 0) return timespec{0, 0};
  return st.st_mtim;
}

/// Whether e changed no earlier than an index file changed at stamp, as
/// libgit2 compares them (to the nanosecond only when built to).
bool racily_clean(const git_index_entry& e, timespec stamp) {
  static const bool nsec = (git_libgit2_features() & GIT_FEATURE_NSEC) != 0;
  if (stamp.tv_sec == 0 || e.mode == GIT_FILEMODE_COMMIT) return false;
  if (e.mtime.seconds != stamp.tv_sec || !nsec) return e.mtime.seconds >= stamp.tv_sec;
  return e.mtime.nanoseconds >= static_cast<uint32_t>(stamp.tv_nsec);
}

/// Whether e's file still has the stat data and the content that e recorded:
/// then e need not be smudged. A file whose stat data changed is smudged all
/// the same, because a rewrite still going on can end in the same clock tick
/// with the same length, where only the content would tell.
bool still_as_staged(git_repository* repo, const git_index_entry& e) {
  if (e.mode != GIT_FILEMODE_BLOB && e.mode != GIT_FILEMODE_BLOB_EXECUTABLE) return false;
  const char* workdir = git_repository_workdir(repo);
  if (workdir == nullptr) return false;
  std::string full = std::string(workdir) + e.path;
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto same_time = [](const git_index_time& t, const timespec& ts) {
    return t.seconds == static_cast<int32_t>(ts.tv_sec) && t.nanoseconds == static_cast<uint32_t>(ts.tv_nsec);
  };
  if (!same_time(e.mtime, st.st_mtim) || !same_time(e.ctime, st.st_ctim) ||
      e.file_size != static_cast<uint32_t>(st.st_size) || e.ino != static_cast<uint32_t>(st.st_ino)) {
    return false;
  }
  // The content as staging would store it, filters applied. A read cut
  // short by a rewrite fails here, and the entry is smudged.
  git_oid id;
  if (git_repository_hashfile(&id, repo, e.path, GIT_OBJECT_BLOB, nullptr) < 0) {
    git_error_clear();
    return false;
  }
  return git_oid_equal(&id, &e.id);
}

}  // namespace

Result<void> entries_only(git_index* index) {
  size_t n = git_index_entrycount(index);
  std::vector<git_index_entry> entries(n);
  std::vector<std::string> paths(n);
  for (size_t i = 0; i < n; ++i) {
    entries[i] = *git_index_get_byindex(index, i);
    paths[i] = entries[i].path;
  }
  // Clearing the index also forgets when its file was read, and adding an
  // entry marks it checked, so libgit2 no longer looks for racily clean
  // entries when it writes the index: smudge_racily_clean does, before every
  // write.
  bool rebuilt = git_index_clear(index) == 0;
  for (size_t i = 0; i < n && rebuilt; ++i) {
    entries[i].path = paths[i].c_str();
    rebuilt = git_index_add(index, &entries[i]) == 0;
  }
  if (!rebuilt && git_index_read(index, 1) < 0) return git::last_failure();
  return {};
}

Result<void> smudge_racily_clean(git_index* index, std::string_view staged) {
  const timespec written = index_file_time(index);
  git_repository* repo = git_index_owner(index);
  std::vector<git_index_entry> racy;
  std::vector<std::string> paths;
  size_t n = git_index_entrycount(index);
  for (size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    if (GIT_INDEX_ENTRY_STAGE(e) != 0 || (e->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) ||
        e->path == staged || !racily_clean(*e, written)) {
      continue;
    }
    racy.push_back(*e);
    paths.emplace_back(e->path);
  }
  // Adding an entry back marks it checked, so libgit2 leaves it alone.
  for (size_t i = 0; i < racy.size(); ++i) {
    racy[i].path = paths[i].c_str();
    if (repo == nullptr || !still_as_staged(repo, racy[i])) racy[i].file_size = 0;
    if (git_index_add(index, &racy[i]) < 0) return git::last_failure();
  }
  return {};
}

namespace {

/// The index's ".gitattributes" entries, in index order.
std::vector<std::pair<std::string, git_oid>> attributes_entries(git_index* index) {
  constexpr std::string_view name = ".gitattributes";
  std::vector<std::pair<std::string, git_oid>> out;
  size_t n = git_index_entrycount(index);
  for (size_t i = 0; i < n; ++i) {
    const git_index_entry* e = git_index_get_byindex(index, i);
    std::string_view path = e->path;
    if (path.size() >= name.size() && path.substr(path.size() - name.size()) == name &&
        (path.size() == name.size() || path[path.size() - name.size() - 1] == '/')) {
      out.emplace_back(path, e->id);
    }
  }
  return out;
}

/// Whether the index file on disk ends with the checksum of the index in
/// memory, that is, holds the same bytes as when it was last read or written.
bool same_index(git_index* index) {
  const git_oid* sum = git_index_checksum(index);
  const char* path = git_index_path(index);
  if (sum == nullptr || path == nullptr) return false;
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_size < 12 + GIT_OID_RAWSZ) return false;
  unsigned char tail[GIT_OID_RAWSZ];
  if (::pread(fd.get(), tail, sizeof tail, st.st_size - GIT_OID_RAWSZ) != GIT_OID_RAWSZ) return false;
  return std::memcmp(tail, sum->id, GIT_OID_RAWSZ) == 0;
}

}  // namespace

Result<Scan> Scan::open(Worktree& tree, Tracker& tracker, Clock clock) {
  Scan scan(tree, tracker);
  // The moment against which this scan's measurements are judged, taken
  // before the first file is examined.
  scan.measured_ = clock();
  for (std::string& path : tracker.ids.take_racy()) tracker.pending.insert(std::move(path));
  bool attributes = false;
  if (!tracker.watch.take(tracker.pending, attributes)) tracker.trusted = false;
  if (attributes) tracker.ids.clear();
  scan.check_sources();
  if (Result<void> read = scan.sync_index(); !read) return read.failure();
  scan.check_top_filters();
  Result<git::Commit> head = head_commit(tree.repo.get());
  if (!head) return std::move(head).failure();
  if (*head) {
    git_oid_cpy(&scan.head_id_, git_commit_id(head->get()));
    git_oid_cpy(&scan.head_tree_id_, git_commit_tree_id(head->get()));
    // A commit whose tree is missing fails the status; the tree itself is
    // read only when a comparison needs it.
    if (!git_oid_equal(&scan.head_id_, &tracker.head_checked)) {
      Result<git_tree*> root = scan.head_tree();
      if (!root) return std::move(root).failure();
      tracker.head_checked = scan.head_id_;
    }
  }
  return scan;
}

Result<Scan> Scan::open_index(Worktree& tree, Tracker& tracker, Clock clock) {
  Scan scan(tree, tracker);
  scan.measured_ = clock();
  if (Result<void> read = scan.sync_index(); !read) return read.failure();
  scan.check_top_filters();
  return scan;
}

Result<git_tree*> Scan::head_tree() {
  if (git_oid_is_zero(&head_id_)) return nullptr;
  Tracker& t = tracker_;
  if (t.root && git_oid_equal(&t.root_id, &head_tree_id_)) return t.root.get();
  t.root.reset();
  if (git_tree_lookup(t.root.out(), tree_.repo.get(), &head_tree_id_) < 0) return git::last_failure();
  t.root_id = head_tree_id_;
  return t.root.get();
}

void Scan::check_top_filters() {
  ContentIds& ids = tracker_.ids;
  if (ids.top_unfiltered()) return;
  // A file of the top directory takes attributes from the top ".gitattributes"
  // (in the working tree, or in the index when the tree has none) and from
  // the files outside the tree, as the last status saw them (one that
  // changes since forgets this answer); libgit2's filters (line ends, ident)
  // need one of them, or core.autocrlf.
  struct stat st;
  bool none = !tracker_.autocrlf && ::lstat((tree_.top + "/.gitattributes").c_str(), &st) != 0 && errno == ENOENT;
  for (const Tracker::Source& s : tracker_.sources) none = none && !(s.attributes && (s.seen.exists || s.seen.uncertain));
  size_t pos = 0;
  none = none && git_index_find(&pos, index(), ".gitattributes") != 0;
  ids.set_top_unfiltered(none);
}

bool Tracker::Seen::changed(const struct stat* st, timespec measured) {
  ContentIds::Stamp now = st != nullptr ? ContentIds::stamp_of(*st) : ContentIds::Stamp{};
  bool differs = uncertain || (st != nullptr) != exists || (st != nullptr && !(now == stamp));
  exists = st != nullptr;
  stamp = now;
  uncertain = st != nullptr && racy(st->st_ctim, measured);
  return differs;
}

void Scan::check_sources() {
  bool changed = false;
  for (Tracker::Source& s : tracker_.sources) {
    struct stat st;
    bool exists = ::lstat(s.path.c_str(), &st) == 0;
    if (s.seen.changed(exists ? &st : nullptr, measured_)) changed = true;
  }
  if (changed) {
    tracker_.trusted = false;
    ids_.clear();
  }
}

Result<void> Scan::sync_index() {
  Tracker& t = tracker_;
  if (!t.index && git_repository_index(t.index.out(), tree_.repo.get()) < 0) return git::last_failure();
  if (t.index_known && same_index(t.index.get())) return {};
  t.index_known = false;
  t.trusted = false;
  t.staged_known = false;
  t.index_verified = false;
  // Attributes missing from the working tree are read from the index: the
  // ids measured under the index's attributes files are forgotten when they
  // change.
  t.ids.forget_filters();
  std::vector<std::pair<std::string, git_oid>> attributes = attributes_entries(t.index.get());
  if (git_index_read(t.index.get(), 1) < 0) return git::last_failure();
  auto same = [](const auto& a, const auto& b) { return a.first == b.first && git_oid_equal(&a.second, &b.second); };
  std::vector<std::pair<std::string, git_oid>> now = attributes_entries(t.index.get());
  if (!std::equal(now.begin(), now.end(), attributes.begin(), attributes.end(), same)) t.ids.clear();
  t.index_plain = !git_index_has_conflicts(t.index.get());
  size_t n = git_index_entrycount(t.index.get());
  for (size_t i = 0; i < n && t.index_plain; ++i) {
    if (git_index_get_byindex(t.index.get(), i)->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) t.index_plain = false;
  }
  // Staging writes, for an index without conflicts, no extension, and
  // version 2 (libgit2 moves to 3 itself for entries that need extended
  // flags).
  if (t.index_plain) {
    if (Result<void> plain = entries_only(t.index.get()); !plain) return plain;
  }
  if (git_index_version(t.index.get()) != 2 && git_index_set_version(t.index.get(), 2) < 0) {
    return git::last_failure();
  }
  t.index_known = true;
  return {};
}

Result<bool> Scan::staged(const Sink& sink) {
  Tracker& t = tracker_;
  if (!t.staged_known || !git_oid_equal(&t.staged_head, &head_id_)) {
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE;
    git::Diff diff;
    Result<git_tree*> root = head_tree();
    if (!root) return std::move(root).failure();
    if (git_diff_tree_to_index(diff.out(), tree_.repo.get(), *root, index(), &opts) < 0) {
      return git::last_failure();
    }
    t.staged.clear();
    size_t n = git_diff_num_deltas(diff.get());
    for (size_t i = 0; i < n; ++i) {
      const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
      const char* path = d->status == GIT_DELTA_DELETED ? d->old_file.path : d->new_file.path;
      t.staged.emplace_back(path, delta_state(d->status));
    }
    t.staged_known = true;
    t.staged_head = head_id_;
  }
  for (const auto& [path, state] : t.staged) {
    if (!sink(Change{path, Change::Side::staged, state})) return false;
  }
  return true;
}

bool Scan::staged_current() const {
  const Tracker& t = tracker_;
  return t.index_plain && t.staged_known && git_oid_equal(&t.staged_head, &head_id_);
}

Result<Entry::State> Scan::staged_state(const std::string& path) {
  if (staged_current()) {
    for (const auto& [staged, state] : tracker_.staged) {
      if (staged == path) return state;
    }
    return Entry::State::unchanged;
  }
  Found found = find(path);
  git_tree_entry* raw = nullptr;
  Result<git_tree*> root = head_tree();
  if (!root) return std::move(root).failure();
  int rc = *root ? git_tree_entry_bypath(&raw, *root, path.c_str()) : GIT_ENOTFOUND;
  std::unique_ptr<git_tree_entry, void (*)(git_tree_entry*)> in_head(raw, git_tree_entry_free);
  if (rc < 0 && rc != GIT_ENOTFOUND) return git::last_failure();
  if (found.conflict) return Entry::State::modified;
  if (!in_head) return found.entry ? Entry::State::added : Entry::State::unchanged;
  if (!found.entry) return Entry::State::deleted;
  bool same = git_oid_equal(git_tree_entry_id(in_head.get()), &found.entry->id) &&
              static_cast<uint32_t>(git_tree_entry_filemode(in_head.get())) == git_mode(*found.entry);
  return same ? Entry::State::unchanged : Entry::State::modified;
}

Result<git_oid> Scan::root_with(const std::string& name) {
  Tracker& t = tracker_;
  if (!t.builder || !git_oid_equal(&t.builder_id, &head_tree_id_)) {
    t.builder.reset();
    Result<git_tree*> root = head_tree();
    if (!root) return std::move(root).failure();
    if (git_treebuilder_new(t.builder.out(), tree_.repo.get(), *root) < 0) return git::last_failure();
    t.builder_id = head_tree_id_;
  }
  const git_index_entry* entry = git_index_get_bypath(index(), name.c_str(), 0);
  const git_tree_entry* old = git_treebuilder_get(t.builder.get(), name.c_str());
  if (entry && old && git_oid_equal(git_tree_entry_id(old), &entry->id) &&
      static_cast<uint32_t>(git_tree_entry_filemode(old)) == git_mode(*entry)) {
    return t.builder_id;
  }
  if (!entry && !old) return t.builder_id;
  // From here on the builder holds another tree than builder_id until the
  // new one is written.
  git_oid id;
  int rc = entry ? git_treebuilder_insert(nullptr, t.builder.get(), name.c_str(), &entry->id,
                                          static_cast<git_filemode_t>(git_mode(*entry)))
                 : git_treebuilder_remove(t.builder.get(), name.c_str());
  if (rc < 0 || git_treebuilder_write(&id, t.builder.get()) < 0) {
    Failure failed = git::last_failure();
    t.builder.reset();
    return failed;
  }
  t.builder_id = id;
  return id;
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
  if (git_index_find(&pos, index(), key.c_str()) != 0) return found;
  // Entries of one path lie side by side, ordered by stage.
  while (pos > 0 && key == git_index_get_byindex(index(), pos - 1)->path) --pos;
  size_t n = git_index_entrycount(index());
  for (; pos < n; ++pos) {
    const git_index_entry* e = git_index_get_byindex(index(), pos);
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

Result<Entry::State> Scan::visible(const std::string& path) {
  Result<Entry::State> state = worktree(path);
  if (!state || *state != Entry::State::untracked) return state;
  Result<bool> skip = ignored(path);
  if (!skip) return std::move(skip).failure();
  return *skip ? Entry::State::unchanged : Entry::State::untracked;
}

Result<void> Scan::full_walk(const std::string& done) {
  std::map<std::string, Entry::State, std::less<>> found;
  auto collect = [&found](const Change& c) {
    found.emplace(std::string(c.path), c.state);
    return true;
  };
  met_.assign(git_index_entrycount(index()), 0);
  if (!done.empty()) find(done);
  tracker_.watch.begin();
  Result<bool> walked = walk_dir("", collect, done);
  bool watched = tracker_.watch.end();
  if (!walked) return std::move(walked).failure();
  if (Result<bool> deleted = report_deleted(collect); !deleted) return std::move(deleted).failure();
  tracker_.worktree = std::move(found);
  tracker_.trusted = watched;
  tracker_.pending.clear();
  return {};
}

Result<bool> Scan::walk(const Sink& sink, const std::string& done, Entry::State done_state) {
  Tracker& t = tracker_;
  if (!t.trusted) {
    if (Result<void> walked = full_walk(done); !walked) return walked.failure();
  } else {
    t.pending.erase(done);
    for (auto it = t.pending.begin(); it != t.pending.end(); it = t.pending.erase(it)) {
      Result<Entry::State> state = visible(*it);
      if (!state) {
        t.trusted = false;
        return std::move(state).failure();
      }
      if (*state == Entry::State::unchanged) {
        t.worktree.erase(*it);
      } else {
        t.worktree.insert_or_assign(*it, *state);
      }
    }
  }
  if (!done.empty()) {
    if (done_state == Entry::State::unchanged) {
      t.worktree.erase(done);
    } else {
      t.worktree.insert_or_assign(done, done_state);
    }
  }
  for (const auto& [path, state] : t.worktree) {
    if (!sink(Change{path, Change::Side::worktree, state})) return false;
  }
  return true;
}

Result<bool> Scan::walk_dir(const std::string& dir, const Sink& sink, const std::string& done) {
  std::string full = dir.empty() ? tree_.top : tree_.top + "/" + dir.substr(0, dir.size() - 1);
  tracker_.watch.add(dir);  // before the listing: any later change is notified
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
  // Before the files the attributes apply to are measured.
  check_attributes(dir, dirfd, std::find(names.begin(), names.end(), ".gitattributes") != names.end());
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
      if (git_index_find_prefix(&pos, index(), sub.c_str()) != 0) {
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

void Scan::check_attributes(const std::string& dir, int dirfd, bool present) {
  auto& files = tracker_.attributes_files;
  std::string path = dir + ".gitattributes";
  struct stat st;
  if (!present || ::fstatat(dirfd, ".gitattributes", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (files.erase(path) != 0) ids_.clear();
    return;
  }
  if (files[path].changed(&st, measured_)) ids_.clear();
}

Result<bool> Scan::report_deleted(const Sink& sink) {
  size_t n = met_.size();
  for (size_t pos = 0; pos < n; ++pos) {
    if (met_[pos]) continue;
    const git_index_entry* e = git_index_get_byindex(index(), pos);
    Entry::State state = GIT_INDEX_ENTRY_STAGE(e) == 0 ? Entry::State::deleted : Entry::State::modified;
    // One report per path, also for the several entries of a conflict.
    while (pos + 1 < n && std::strcmp(git_index_get_byindex(index(), pos + 1)->path, e->path) == 0) ++pos;
    if (!sink(Change{e->path, Change::Side::worktree, state})) return false;
  }
  return true;
}

}  // namespace vellumark::record
