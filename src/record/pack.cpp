#include "record/pack.h"

#include <fcntl.h>
#include <openssl/evp.h>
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
#include "base/text.h"

namespace vellumark::record {
namespace {

using git::hex;

constexpr size_t kBuffer = size_t{64} << 10;  // the pack file's write buffer, and deflate's output chunk
constexpr int kOfsDelta = 6;             // the pack's type of a delta against an earlier offset
constexpr uint64_t kMaxCopy = 0xffffff;  // three size bytes of a copy op
constexpr uint64_t kMaxInsert = 127;     // an insert op's own length
constexpr const char* kTmpDir = "vellumark-tmp";
// How a .keep file of this tool's begins; git reads only whether one exists.
constexpr const char* kKeepMark = "vellumark pack being recorded, pid ";

/// SHA-1 through OpenSSL's EVP interface, one context for many digests.
class Sha1 {
 public:
  Sha1() : md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), ctx_(EVP_MD_CTX_new()) {}
  bool start() { return md_ && ctx_ && EVP_DigestInit_ex(ctx_.get(), md_.get(), nullptr) == 1; }
  bool update(const void* data, size_t size) { return EVP_DigestUpdate(ctx_.get(), data, size) == 1; }
  bool finish(unsigned char* out) {
    unsigned int size = 0;
    return EVP_DigestFinal_ex(ctx_.get(), out, &size) == 1 && size == GIT_OID_RAWSZ;
  }

 private:
  struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
  };
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD, MdFree> md_;
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

/// A zlib deflate stream at one level, reset for every object.
class Deflater {
 public:
  explicit Deflater(int level) : ok_(deflateInit(&z_, level) == Z_OK) {}
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  /// The stream, reset for a new object (no input left from one whose
  /// write failed); null when zlib failed.
  z_stream* start() {
    z_.avail_in = 0;
    return ok_ && deflateReset(&z_) == Z_OK ? &z_ : nullptr;
  }

 private:
  z_stream z_{};
  bool ok_;
};

/// The size encoding of deltas: 7 bits a byte, least significant first.
void put_varint(std::string& out, uint64_t n) {
  while (n >= 0x80) {
    out += static_cast<char>(0x80 | (n & 0x7f));
    n >>= 7;
  }
  out += static_cast<char>(n);
}

/// Copy ops for size bytes of the base from offset: offset and size in
/// little-endian bytes, each byte present only when it is not zero.
void put_copy(std::string& out, uint64_t offset, uint64_t size) {
  while (size > 0) {
    const uint64_t n = std::min(size, kMaxCopy);
    unsigned char op = 0x80;
    char args[7];
    size_t count = 0;
    for (unsigned i = 0; i < 4; ++i) {
      if (const auto b = static_cast<unsigned char>(offset >> (8 * i)); b != 0) {
        op |= static_cast<unsigned char>(1u << i);
        args[count++] = static_cast<char>(b);
      }
    }
    for (unsigned i = 0; i < 3; ++i) {
      if (const auto b = static_cast<unsigned char>(n >> (8 * i)); b != 0) {
        op |= static_cast<unsigned char>(0x10u << i);
        args[count++] = static_cast<char>(b);
      }
    }
    out += static_cast<char>(op);
    out.append(args, count);
    offset += n;
    size -= n;
  }
}

/// Insert ops for data, 127 bytes at most each.
void put_insert(std::string& out, std::string_view data) {
  while (!data.empty()) {
    const size_t n = std::min<size_t>(data.size(), kMaxInsert);
    out += static_cast<char>(n);
    out.append(data.data(), n);
    data.remove_prefix(n);
  }
}

void put_u32(char* at, uint32_t n) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(n >> (24 - 8 * i));
}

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

/// An object's header in the pack: its pack type and size (for a delta,
/// the delta's size). Gives the bytes written to out, 10 at most.
size_t put_header(char* out, int type, uint64_t size) {
  unsigned char c = static_cast<unsigned char>((type << 4) | (size & 0x0f));
  size_t n = 0;
  size >>= 4;
  while (size != 0) {
    out[n++] = static_cast<char>(c | 0x80);
    c = static_cast<unsigned char>(size & 0x7f);
    size >>= 7;
  }
  out[n++] = static_cast<char>(c);
  return n;
}

/// The distance from a delta back to its base: 7 bits a byte, most
/// significant first, each byte but the last standing for one more than its
/// bits say. Gives the bytes written to out, 10 at most.
size_t put_distance(char* out, uint64_t distance) {
  char buf[10];
  size_t at = sizeof buf - 1;
  buf[at] = static_cast<char>(distance & 0x7f);
  while ((distance >>= 7) != 0) buf[--at] = static_cast<char>(0x80 | (--distance & 0x7f));
  std::memcpy(out, buf + at, sizeof buf - at);
  return sizeof buf - at;
}

}  // namespace

/// The pack being written, a temporary file in this tool's directory. Its
/// bytes go through one fixed buffer, which is also deflate's output, so
/// nothing grows with the pack or with an object. The file is removed with
/// this File unless path was cleared once it was in place.
struct Pack::File {
  Fd fd;
  std::string path;
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(kBuffer);
  size_t used = 0;    // bytes in buf, not yet written
  uint64_t size = 0;  // of the pack so far, written or in buf
  uint32_t crc = 0;   // CRC-32 of the bytes since the current object began

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (!path.empty()) ::unlink(path.c_str());
  }

  /// Creates the file, unique in dir and read-only as git's pack files are,
  /// with the pack's header ("PACK", version 2, a count of 0 until finish).
  Result<void> open(const std::string& dir) {
    std::string name = dir + "/tmp_pack_XXXXXX";
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (fd.get() < 0) return system_failure("create", name, errno);
    path = std::move(name);
    if (::fchmod(fd.get(), 0444) != 0) return system_failure("chmod", path, errno);
    return put(std::string_view("PACK\0\0\0\2\0\0\0\0", 12));
  }

  Result<void> flush() {
    Result<void> ok = write_data(fd.get(), std::string_view(buf.get(), used), path);
    used = 0;
    return ok;
  }

  Result<void> put(std::string_view data) {
    crc = static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    size += data.size();
    while (!data.empty()) {
      if (used == kBuffer) {
        if (Result<void> ok = flush(); !ok) return ok;
      }
      const size_t n = std::min(kBuffer - used, data.size());
      std::memcpy(buf.get() + used, data.data(), n);
      used += n;
      data.remove_prefix(n);
    }
    return {};
  }

  /// Appends the zlib stream of data, deflated by z (null: zlib failed).
  Result<void> deflate(z_stream* z, std::string_view data) {
    if (z == nullptr) return Failure("deflate failed");
    constexpr size_t kChunk = size_t{1} << 30;  // what zlib's 32-bit counts take at once
    for (;;) {
      if (z->avail_in == 0 && !data.empty()) {
        const size_t n = std::min(data.size(), kChunk);
        z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z->avail_in = static_cast<uInt>(n);
        data.remove_prefix(n);
      }
      if (used == kBuffer) {
        if (Result<void> ok = flush(); !ok) return ok;
      }
      Bytef* out = reinterpret_cast<Bytef*>(buf.get() + used);
      z->next_out = out;
      z->avail_out = static_cast<uInt>(kBuffer - used);
      const int rc = ::deflate(z, data.empty() ? Z_FINISH : Z_NO_FLUSH);
      const size_t made = kBuffer - used - z->avail_out;
      crc = static_cast<uint32_t>(crc32(crc, out, static_cast<uInt>(made)));
      used += made;
      size += made;
      if (rc == Z_STREAM_END) return {};
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Failure("deflate failed");
    }
  }

  /// Completes the pack of count objects: the count set, the trailer (the
  /// SHA-1 of the whole file, read back as written) appended and given,
  /// the file synced when durable, and closed.
  Result<void> finish(uint32_t count, Sha1& sha, unsigned char* trailer, bool durable) {
    if (Result<void> ok = flush(); !ok) return ok;
    char word[4];
    put_u32(word, count);
    if (Result<void> ok = write_data(fd.get(), std::string_view(word, 4), path, 8); !ok) return ok;
    if (!sha.start()) return Failure("SHA-1 failed");
    for (uint64_t at = 0; at < size;) {
      const ssize_t n = ::pread(fd.get(), buf.get(), std::min<uint64_t>(kBuffer, size - at), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_failure("read", path, errno);
      if (n == 0) return Failure("read " + path + ": shorter than what was written");
      if (!sha.update(buf.get(), static_cast<size_t>(n))) return Failure("SHA-1 failed");
      at += static_cast<uint64_t>(n);
    }
    if (!sha.finish(trailer)) return Failure("SHA-1 failed");
    const std::string_view sum(reinterpret_cast<const char*>(trailer), GIT_OID_RAWSZ);
    if (Result<void> ok = write_data(fd.get(), sum, path, static_cast<off_t>(size)); !ok) return ok;
    size += sum.size();
    if (durable && ::fsync(fd.get()) != 0) return system_failure("fsync", path, errno);
    if (int err = fd.close(); err != 0) return system_failure("close", path, err);
    return {};
  }
};

struct Pack::Codecs {
  Sha1 sha;
  Deflater fast{Z_BEST_SPEED};
  Deflater normal{Z_DEFAULT_COMPRESSION};

  /// The id git gives an object of type with data.
  Result<git_oid> id(git_object_t type, std::string_view data) {
    char head[32];
    const int n = std::snprintf(head, sizeof head, "%s %zu", git_object_type2string(type), data.size());
    git_oid out;
    if (!sha.start() || !sha.update(head, static_cast<size_t>(n) + 1) || !sha.update(data.data(), data.size()) ||
        !sha.finish(out.id)) {
      return Failure("SHA-1 failed");
    }
    return out;
  }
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
    const std::string tmp = objects_dir(repo_) + "/" + kTmpDir;
    if (Result<void> ok = make_dir(tmp, shared_); !ok) return ok;
    auto file = std::make_unique<File>();
    if (Result<void> ok = file->open(tmp); !ok) return ok;
    if (Result<void> ok = shared_.adjust(file->path); !ok) return ok;
    file_ = std::move(file);
  }
  File& f = *file_;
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
  Result<git_oid> id = codecs_->id(type, data);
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
  Result<git_oid> id = codecs_->id(GIT_OBJECT_TREE, data);
  if (!id) return id;
  if (entries_.count(*id) != 0) {
    keep_tree(*id, data);
    return id;
  }

  delta_.clear();
  put_varint(delta_, from.size);
  put_varint(delta_, data.size());
  put_copy(delta_, 0, edit.at);
  put_insert(delta_, data.substr(edit.at, edit.inserted));
  put_copy(delta_, edit.at + edit.removed, from.size - edit.at - edit.removed);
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
  Result<std::string> idx = index(trailer);
  if (!idx) return std::move(idx).failure();
  git_oid name;
  std::memcpy(name.id, trailer, sizeof trailer);
  const std::string idx_file = objects_dir(repo_) + "/" + kTmpDir + "/pack-" + hex(name) + ".idx";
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
  const std::unique_ptr<File> pack = std::move(file_);
  const std::string objects = objects_dir(repo_);
  const std::string packs = objects + "/pack";
  if (Result<void> ok = make_dir(packs, shared_); !ok) return ok;
  // The index last: a pack is found through its index. Until a reference
  // names its objects they are unreachable, and a "git repack -a -d" or
  // "git gc" meanwhile would drop them with the pack: a .keep file keeps
  // git's hands off it until this Pack is gone. It is made before the pack
  // file appears, since repack lists the pack files it will delete when it
  // begins, by their .pack names, and skips only those with a .keep then.
  const std::string keep = packs + "/" + name_ + ".keep";
  const std::string mark = std::string(kKeepMark) + std::to_string(::getpid()) + "\n";
  if (Result<void> ok = write_new_file(keep, mark, 0444, false); !ok) return ok;
  keep_ = keep;
  if (Result<void> ok = shared_.adjust(keep); !ok) return ok;
  const std::string pack_to = packs + "/" + name_ + ".pack";
  if (::rename(pack->path.c_str(), pack_to.c_str()) != 0) return system_failure("rename", pack->path, errno);
  pack->path = pack_to;  // removed with pack, until its index is in place
  if (::rename(idx_file_.c_str(), (packs + "/" + name_ + ".idx").c_str()) != 0) {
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

Result<std::string> Pack::index(const unsigned char* trailer) {
  std::vector<std::pair<const git_oid*, const Stored*>> sorted;
  sorted.reserve(entries_.size());
  for (const auto& [id, s] : entries_) sorted.emplace_back(&id, &s);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return git_oid_cmp(a.first, b.first) < 0; });
  const size_t n = sorted.size();
  std::string out;
  out.reserve(8 + 256 * 4 + n * (GIT_OID_RAWSZ + 8) + 2 * GIT_OID_RAWSZ);
  char word[4];
  auto u32 = [&](uint32_t v) {
    put_u32(word, v);
    out.append(word, 4);
  };
  out.append("\377tOc", 4);
  u32(2);
  size_t below = 0;
  for (unsigned first = 0; first < 256; ++first) {
    while (below < n && sorted[below].first->id[0] <= first) ++below;
    u32(static_cast<uint32_t>(below));
  }
  for (const auto& e : sorted) out.append(reinterpret_cast<const char*>(e.first->id), GIT_OID_RAWSZ);
  for (const auto& e : sorted) u32(e.second->crc);
  // Offsets from 2 GiB on go to a table of 8-byte offsets, which the entry
  // names by its position, the top bit set.
  std::vector<uint64_t> large;
  for (const auto& e : sorted) {
    if (e.second->offset < 0x80000000u) {
      u32(static_cast<uint32_t>(e.second->offset));
    } else {
      u32(0x80000000u | static_cast<uint32_t>(large.size()));
      large.push_back(e.second->offset);
    }
  }
  for (uint64_t offset : large) {
    u32(static_cast<uint32_t>(offset >> 32));
    u32(static_cast<uint32_t>(offset));
  }
  out.append(reinterpret_cast<const char*>(trailer), GIT_OID_RAWSZ);
  unsigned char sum[GIT_OID_RAWSZ];
  if (!codecs_->sha.start() || !codecs_->sha.update(out.data(), out.size()) || !codecs_->sha.finish(sum)) {
    return Failure("SHA-1 failed");
  }
  out.append(reinterpret_cast<const char*>(sum), sizeof sum);
  return out;
}

std::vector<std::string> Pack::indexes(git_repository* repo) {
  const std::string packs = objects_dir(repo) + "/pack";
  std::vector<std::string> out;
  Dir dir(::opendir(packs.c_str()));
  if (!dir) return out;
  for (dirent* e; (e = ::readdir(dir.get())) != nullptr;) {
    const std::string name = e->d_name;
    if (name.size() > 9 && name.compare(0, 5, "pack-") == 0 && name.compare(name.size() - 4, 4, ".idx") == 0) {
      out.push_back(packs + "/" + name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<PackIndex> PackIndex::read(const std::string& path) {
  Result<std::string> data = read_file(path, Links::refuse);
  if (!data) return std::move(data).failure();
  PackIndex out;
  out.data_ = std::move(*data);
  const std::string& d = out.data_;
  auto u32 = [&d](size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(d.data() + at);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  };
  const bool v2 = d.size() >= 8 && d.compare(0, 4, "\377tOc") == 0;
  if (v2 && u32(4) != 2) return Failure(path + ": unknown pack index version");
  out.fanout_ = v2 ? 8 : 0;
  if (d.size() < out.fanout_ + 256 * 4) return Failure(path + ": pack index too short");
  out.count_ = u32(out.fanout_ + 255 * 4);
  // Version 2: the ids follow the counts; version 1: entries of an offset
  // and an id.
  out.ids_ = out.fanout_ + 256 * 4 + (v2 ? 0 : 4);
  out.stride_ = v2 ? GIT_OID_RAWSZ : GIT_OID_RAWSZ + 4;
  if (d.size() < out.ids_ + out.count_ * out.stride_) return Failure(path + ": pack index too short");
  return out;
}

bool PackIndex::has(const git_oid& id) const {
  auto count_below = [&](unsigned first) -> size_t {
    if (first == 0) return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(data_.data() + fanout_ + (first - 1) * 4);
    return (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
  };
  size_t lo = count_below(id.id[0]), hi = std::min(count_below(id.id[0] + 1u), count_);
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = std::memcmp(data_.data() + ids_ + mid * stride_, id.id, GIT_OID_RAWSZ);
    if (c == 0) return true;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

void Pack::remove_leftovers(git_repository* repo) {
  const std::string objects = objects_dir(repo);
  const std::string tmp = objects + "/" + kTmpDir;
  Dir dir(::opendir(tmp.c_str()));
  if (!dir) return;
  for (dirent* e; (e = ::readdir(dir.get())) != nullptr;) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = tmp + "/" + name;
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
    const std::string path = packs + "/" + name;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) continue;
    std::string head(mark.size(), '\0');
    if (::read(fd.get(), head.data(), head.size()) == static_cast<ssize_t>(head.size()) && head == mark) {
      ::unlink(path.c_str());
    }
  }
}

}  // namespace vellumark::record
