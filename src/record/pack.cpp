#include "record/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/git.h"
#include "base/object_id.h"
#include "base/path.h"
#include "base/text.h"
#include "record/pack_file.h"
#include "record/pack_format.h"

namespace vellumark::record {
namespace {

using git::hex;

constexpr const char* kTmpDir = "vellumark-tmp";
// How a .keep file of this tool's begins; git reads only whether one exists.
constexpr const char* kKeepMark = "vellumark pack being recorded, pid ";

Result<void> make_dir(const std::string& path, const SharedPerm& shared) {
  if (::mkdir(path.c_str(), 0777) == 0) return shared.adjust(path);
  if (errno != EEXIST) return system_failure("mkdir", path, errno);
  return {};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string objects_dir(git_repository* repo) { return std::string(git_repository_commondir(repo)) + "objects"; }

}  // namespace

struct Pack::Codecs {
  Sha1 sha;
  Deflater fast{Z_BEST_SPEED};
  Deflater normal{Z_DEFAULT_COMPRESSION};
};

size_t Pack::OidHash::operator()(const git_oid& id) const {
  size_t h;
  std::memcpy(&h, id.id, sizeof h);
  return h;
}

Pack::Pack(git_repository* repo, bool durable, unsigned max_depth)
    : repo_(repo), durable_(durable), max_depth_(max_depth), shared_(repo), codecs_(std::make_unique<Codecs>()) {}

// The pack file, unless moved into place, goes with file_.
Pack::~Pack() {
  if (!idx_file_.empty()) ::unlink(idx_file_.c_str());
  if (!keep_.empty()) ::unlink(keep_.c_str());
}

Result<void> Pack::append(Stored& s, std::string_view data, const Stored* base) {
  if (!file_) {
    const std::string tmp = join(objects_dir(repo_), kTmpDir);
    if (Result<void> ok = make_dir(tmp, shared_); !ok) return ok;
    auto file = std::make_unique<PackFile>();
    if (Result<void> ok = file->open(tmp); !ok) return ok;
    if (Result<void> ok = shared_.adjust(file->path); !ok) return ok;
    file_ = std::move(file);
  }
  PackFile& f = *file_;
  s.offset = f.size;
  f.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  char head[20];
  size_t n = put_header(head, base != nullptr ? kOfsDelta : s.type, data.size());
  if (base != nullptr) n += put_distance(head + n, s.offset - base->offset);
  // Whole trees, the most of a batch's bytes, are deflated the fastest way.
  Deflater& z = s.type == GIT_OBJECT_TREE && base == nullptr ? codecs_->fast : codecs_->normal;
  Result<void> ok = f.put(std::string_view(head, n));
  if (ok) ok = f.deflate(z.start(), data);
  if (!ok) {
    broken_ = ok.failure();
    return ok;
  }
  s.crc = f.crc;
  return {};
}

Result<git_oid> Pack::add(git_object_t type, std::string_view data) {
  if (finished_) return Failure("the pack is finished");
  if (broken_) return *broken_;
  if (type != GIT_OBJECT_COMMIT && type != GIT_OBJECT_TREE && type != GIT_OBJECT_BLOB && type != GIT_OBJECT_TAG) {
    return Failure(std::string("cannot store an object of type ") + git_object_type2string(type));
  }
  Result<git_oid> id = object_id(type, data, &codecs_->sha);
  if (!id) return id;
  if (type == GIT_OBJECT_TREE) keep_tree(*id, data);
  if (entries_.count(*id) != 0) return id;
  Stored s{0, data.size(), type, 0, 0};
  if (Result<void> ok = append(s, data, nullptr); !ok) return ok.failure();
  entries_.emplace(*id, s);
  return id;
}

void Pack::keep_tree(const git_oid& id, std::string_view data) {
  last_tree_id_ = id;
  reserve_growing(last_tree_, data.size());
  last_tree_.assign(data.data(), data.size());
}

Result<git_oid> Pack::add_tree(std::string_view data, const git_oid& base, const TreeEdit& edit) {
  if (finished_) return Failure("the pack is finished");
  if (broken_) return *broken_;
  auto b = entries_.find(base);
  if (b == entries_.end() || !git_oid_equal(&base, &last_tree_id_) || b->second.depth >= max_depth_ ||
      b->second.size > UINT32_MAX) {
    return add(GIT_OBJECT_TREE, data);
  }
  const Stored from = b->second;
  // The delta is built from the edit alone, so the edit is checked against
  // the base's bytes: a wrong one would store another tree than data under
  // data's id.
  const std::string_view old = last_tree_;
  if (edit.at > old.size() || edit.removed > old.size() - edit.at || edit.at + edit.inserted > data.size() ||
      data.size() != old.size() - edit.removed + edit.inserted || data.substr(0, edit.at) != old.substr(0, edit.at) ||
      data.substr(edit.at + edit.inserted) != old.substr(edit.at + edit.removed)) {
    return Failure("the tree edit does not match its base");
  }
  Result<git_oid> id = object_id(GIT_OBJECT_TREE, data, &codecs_->sha);
  if (!id) return id;
  if (entries_.count(*id) != 0) {
    keep_tree(*id, data);
    return id;
  }

  edit_delta(delta_, from.size, data, edit.at, edit.removed, edit.inserted);
  if (delta_.size() >= data.size()) return add(GIT_OBJECT_TREE, data);

  Stored s{0, data.size(), GIT_OBJECT_TREE, from.depth + 1, 0};
  if (Result<void> ok = append(s, delta_, &from); !ok) return ok.failure();
  entries_.emplace(*id, s);
  keep_tree(*id, data);
  return id;
}

Result<std::string> Pack::seal() {
  if (finished_) return name_;
  finished_ = true;
  std::string().swap(last_tree_);
  if (broken_) {
    file_.reset();
    return *broken_;
  }
  if (entries_.empty()) return std::string();
  unsigned char trailer[GIT_OID_RAWSZ];
  if (Result<void> ok = file_->finish(static_cast<uint32_t>(entries_.size()), codecs_->sha, trailer, durable_); !ok) {
    file_.reset();
    return ok.failure();
  }
  std::vector<IndexEntry> entries;
  entries.reserve(entries_.size());
  for (const auto& [id, e] : entries_) entries.push_back(IndexEntry{id, e.offset, e.crc});
  Result<std::string> idx = pack_index(std::move(entries), trailer, codecs_->sha);
  if (!idx) return std::move(idx).failure();
  git_oid name;
  std::memcpy(name.id, trailer, sizeof trailer);
  const std::string idx_file = join(join(objects_dir(repo_), kTmpDir), "pack-" + hex(name) + ".idx");
  idx_file_ = idx_file;
  if (Result<void> ok = write_new_file(idx_file, *idx, 0444, durable_); !ok) return ok.failure();
  if (Result<void> ok = shared_.adjust(idx_file); !ok) return ok.failure();
  name_ = "pack-" + hex(name);
  return name_;
}

Result<void> Pack::finish() {
  if (Result<std::string> sealed = seal(); !sealed) return std::move(sealed).failure();
  return place();
}

Result<void> Pack::place() {
  if (placed_ || name_.empty()) return {};
  placed_ = true;
  // Removed with it unless moved into place.
  const std::unique_ptr<PackFile> pack = std::move(file_);
  const std::string objects = objects_dir(repo_);
  const std::string packs = objects + "/pack";
  if (Result<void> ok = make_dir(packs, shared_); !ok) return ok;
  // The index last: a pack is found through its index. Until a reference
  // names its objects they are unreachable, and a "git repack -a -d" or
  // "git gc" meanwhile would drop them with the pack: a .keep file keeps
  // git's hands off it until this Pack is gone. It is made before the pack
  // file appears, since repack lists the pack files it will delete when it
  // begins, by their .pack names, and skips only those with a .keep then.
  const std::string keep = join(packs, name_ + ".keep");
  const std::string mark = std::string(kKeepMark) + std::to_string(::getpid()) + "\n";
  if (Result<void> ok = write_new_file(keep, mark, 0444, false); !ok) return ok;
  keep_ = keep;
  if (Result<void> ok = shared_.adjust(keep); !ok) return ok;
  const std::string pack_to = join(packs, name_ + ".pack");
  if (::rename(pack->path.c_str(), pack_to.c_str()) != 0) return system_failure("rename", pack->path, errno);
  pack->path = pack_to;  // removed with pack, until its index is in place
  if (::rename(idx_file_.c_str(), join(packs, name_ + ".idx").c_str()) != 0) {
    return system_failure("rename", idx_file_, errno);
  }
  idx_file_.clear();
  pack->path.clear();
  if (durable_) {
    if (Result<void> ok = sync_path(packs, O_DIRECTORY); !ok) return ok;
  }
  git::Odb odb;
  if (git_repository_odb(odb.out(), repo_) < 0 || git_odb_refresh(odb.get()) < 0) return git::last_failure();
  return {};
}

void Pack::remove(git_repository* repo, const std::string& name) {
  const std::string stem = objects_dir(repo) + "/pack/" + name;
  // The index first, as git's repack removes a pack: without it nothing
  // reads the pack.
  for (const char* ext : {".idx", ".pack", ".keep"}) ::unlink((stem + ext).c_str());
}

std::vector<std::string> Pack::indexes(git_repository* repo) {
  const std::string packs = objects_dir(repo) + "/pack";
  std::vector<std::string> out;
  Dir dir(::opendir(packs.c_str()));
  if (!dir) return out;
  for (dirent* e; (e = ::readdir(dir.get())) != nullptr;) {
    const std::string name = e->d_name;
    if (name.size() > 9 && name.compare(0, 5, "pack-") == 0 && name.compare(name.size() - 4, 4, ".idx") == 0) {
      out.push_back(join(packs, name));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Pack::remove_leftovers(git_repository* repo) {
  const std::string objects = objects_dir(repo);
  const std::string tmp = join(objects, kTmpDir);
  Dir dir(::opendir(tmp.c_str()));
  if (!dir) return;
  for (dirent* e; (e = ::readdir(dir.get())) != nullptr;) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = join(tmp, name);
    // A run killed between its two moves left a complete index whose pack
    // is in place already: finishing the move loses nothing.
    if (name.size() > 9 && name.compare(0, 5, "pack-") == 0 && name.compare(name.size() - 4, 4, ".idx") == 0) {
      const std::string stem = objects + "/pack/" + name.substr(0, name.size() - 4);
      if (exists(stem + ".pack") && !exists(stem + ".idx") && ::rename(path.c_str(), (stem + ".idx").c_str()) == 0) {
        continue;
      }
    }
    ::unlink(path.c_str());
  }
  // A run killed before its branch moved left its .keep file: with the
  // run's lock held no other run can own one, so every .keep marked as this
  // tool's is stale. git's own .keep files are never touched.
  const std::string packs = objects + "/pack";
  Dir pack_dir(::opendir(packs.c_str()));
  if (!pack_dir) return;
  const std::string mark = kKeepMark;
  for (dirent* e; (e = ::readdir(pack_dir.get())) != nullptr;) {
    const std::string name = e->d_name;
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".keep") != 0) continue;
    const std::string path = join(packs, name);
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) continue;
    std::string head(mark.size(), '\0');
    if (::read(fd.get(), head.data(), head.size()) == static_cast<ssize_t>(head.size()) && head == mark) {
      ::unlink(path.c_str());
    }
  }
}

}  // namespace vellumark::record
