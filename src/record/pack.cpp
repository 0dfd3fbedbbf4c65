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
#include "base/parallel.h"
#include "base/text.h"
#include "record/hashing.h"

namespace vellumark::record {
namespace {

using git::hex;

constexpr size_t kBuffer = size_t{64} << 10;  // the pack file's write buffer, and deflate's output chunk
constexpr int kOfsDelta = 6;             // the pack's type of a delta against an earlier offset
constexpr const char* kTmpDir = "vellumark-tmp";
// add_later's queue is deflated once it holds this much.
constexpr size_t kQueueBytes = size_t{32} << 20;
// How a .keep file of this tool's begins; git reads only whether one exists.
constexpr const char* kKeepMark = "vellumark pack being recorded, pid ";

void put_u32(char* at, uint32_t n) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(n >> (24 - 8 * i));
}

Result<void> make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return system_failure("mkdir", path, errno);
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

/// The checksum of the pack that the complete pack index at path is for, in
/// hexadecimal: the first half of its trailer. Empty when it cannot be read.
std::string indexed_pack(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_size < 8 + 256 * 4 + 2 * GIT_OID_RAWSZ) return "";
  git_oid sum;
  if (::pread(fd.get(), sum.id, GIT_OID_RAWSZ, st.st_size - 2 * GIT_OID_RAWSZ) != GIT_OID_RAWSZ) return "";
  return hex(sum);
}

}  // namespace

/// A zlib deflate stream at one level, reset for every object.
struct Deflater::State {
  z_stream z{};
  bool ok;
  explicit State(int level) : ok(deflateInit(&z, level) == Z_OK) {}
  ~State() {
    if (ok) deflateEnd(&z);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  /// The stream, reset for a new object (no input left from one whose
  /// write failed); null when zlib failed.
  z_stream* start() {
    z.avail_in = 0;
    return ok && deflateReset(&z) == Z_OK ? &z : nullptr;
  }
};

Deflater::Deflater(Level level)
    : state_(std::make_unique<State>(level == Level::fast ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION)) {}
Deflater::~Deflater() = default;

Result<void> Deflater::deflate(std::string& out, std::string_view data) {
  z_stream* z = state_->start();
  if (z == nullptr || data.size() > UINT32_MAX) return Failure("deflate failed");
  out.resize(deflateBound(z, static_cast<uLong>(data.size())));
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = static_cast<uInt>(out.size());
  if (::deflate(z, Z_FINISH) != Z_STREAM_END) return Failure("deflate failed");
  out.resize(out.size() - z->avail_out);
  return {};
}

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

  /// Creates the file, read-only as git's pack files are, with the pack's
  /// header ("PACK", version 2, a count of 0 until finish): at fixed, the
  /// caller's own path, else under a unique name in dir.
  Result<void> open(const std::string& dir, const std::string& fixed) {
    std::string name = fixed.empty() ? dir + "/tmp_pack_XXXXXX" : fixed;
    if (fixed.empty()) {
      fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    } else {
      ::unlink(name.c_str());
      fd.reset(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
    }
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
  /// the file synced when durable, and closed; *reader is left open on it.
  Result<void> finish(uint32_t count, Sha1& sha, unsigned char* trailer, bool durable, int* reader) {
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
    *reader = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    if (*reader < 0) return system_failure("dup", path, errno);
    if (int err = fd.close(); err != 0) return system_failure("close", path, err);
    return {};
  }
};

struct Pack::Codecs {
  Sha1 sha;
  Deflater fast{Deflater::Level::fast};
  Deflater normal{Deflater::Level::normal};
};

size_t Pack::OidHash::operator()(const git_oid& id) const {
  size_t h;
  std::memcpy(&h, id.id, sizeof h);
  return h;
}

Pack::Pack(git_repository* repo, bool durable, unsigned max_depth, unsigned workers, std::string temp)
    : repo_(repo),
      durable_(durable),
      max_depth_(max_depth),
      workers_(std::max(1u, workers)),
      temp_(std::move(temp)),
      codecs_(std::make_unique<Codecs>()) {}

// The pack file, unless moved into place, goes with file_.
Pack::~Pack() {
  unkeep();
  if (read_fd_ >= 0) ::close(read_fd_);
}

void Pack::unkeep() {
  if (!keep_.empty()) ::unlink(keep_.c_str());
  keep_.clear();
}

Result<Pack::File*> Pack::file() {
  if (!file_) {
    const std::string tmp = objects_dir(repo_) + "/" + kTmpDir;
    if (Result<void> ok = make_dir(tmp); !ok) return ok.failure();
    auto file = std::make_unique<File>();
    if (Result<void> ok = file->open(tmp, temp_.empty() ? temp_ : tmp + "/" + temp_ + ".pack"); !ok) {
      return ok.failure();
    }
    file_ = std::move(file);
  }
  return file_.get();
}

Result<void> Pack::append(Stored& s, uint64_t raw, std::string_view data, const Stored* base, Deflated deflated) {
  Result<File*> made = file();
  if (!made) {
    broken_ = made.failure();
    return made.failure();
  }
  File& f = **made;
  s.offset = f.size;
  f.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  char head[20];
  size_t n = put_header(head, base != nullptr ? kOfsDelta : s.type, raw);
  if (base != nullptr) n += put_distance(head + n, s.offset - base->offset);
  // Whole trees, the most of a batch's bytes, are deflated the fastest way.
  Deflater& z = s.type == GIT_OBJECT_TREE && base == nullptr ? codecs_->fast : codecs_->normal;
  Result<void> ok = f.put(std::string_view(head, n));
  if (ok) ok = deflated == Deflated::yes ? f.put(data) : f.deflate(z.state_->start(), data);
  if (!ok) {
    broken_ = ok.failure();
    return ok;
  }
  s.crc = f.crc;
  s.length = f.size - s.offset;
  return {};
}

Result<void> Pack::usable() const {
  if (finished_) return Failure("the pack is finished");
  if (broken_) return *broken_;
  return {};
}

Result<git_oid> Pack::add(git_object_t type, std::string_view data, const git_oid* id) {
  if (Result<void> ok = usable(); !ok) return ok.failure();
  if (type != GIT_OBJECT_COMMIT && type != GIT_OBJECT_TREE && type != GIT_OBJECT_BLOB && type != GIT_OBJECT_TAG) {
    return Failure(std::string("cannot store an object of type ") + git_object_type2string(type));
  }
  Result<git_oid> hashed = id != nullptr ? Result<git_oid>(*id) : object_id(type, data, &codecs_->sha);
  if (!hashed) return hashed;
  if (entries_.count(*hashed) != 0) return hashed;
  Stored s{0, 0, data.size(), type, 0, 0};
  if (Result<void> ok = append(s, data.size(), data, nullptr, Deflated::no); !ok) return ok.failure();
  entries_.emplace(*hashed, s);
  return hashed;
}

Result<void> Pack::add_later(git_object_t type, const git_oid& id, std::string data) {
  if (Result<void> ok = usable(); !ok) return ok;
  queued_bytes_ += data.size();
  queue_.push_back(Queued{type, id, std::move(data)});
  if (queued_bytes_ >= kQueueBytes) return flush();
  return {};
}

Result<void> Pack::flush() {
  if (queue_.empty()) return {};
  std::vector<Queued> queue = std::move(queue_);
  queue_.clear();
  queued_bytes_ = 0;
  if (Result<void> ok = usable(); !ok) return ok;
  // Each thread deflates every n-th object into its slot; the appends then
  // go in order, so that the pack is the same whatever the threads.
  std::vector<std::string> deflated(queue.size());
  const unsigned n = static_cast<unsigned>(std::min<size_t>(workers_, queue.size()));
  std::vector<std::optional<Failure>> failed(n);
  on_threads(n, [&](unsigned w) {
    Deflater z(Deflater::Level::normal);
    for (size_t i = w; i < queue.size(); i += n) {
      if (Result<void> ok = z.deflate(deflated[i], queue[i].data); !ok) {
        failed[w] = ok.failure();
        return;
      }
    }
  });
  for (std::optional<Failure>& f : failed) {
    if (f) {
      broken_ = *f;
      return *f;
    }
  }
  for (size_t i = 0; i < queue.size(); ++i) {
    if (Result<void> ok = add_deflated(queue[i].type, queue[i].id, queue[i].data.size(), deflated[i]); !ok) return ok;
  }
  return {};
}

Result<void> Pack::add_deflated(git_object_t type, const git_oid& id, uint64_t size, std::string_view zdata) {
  if (Result<void> ok = usable(); !ok) return ok;
  if (entries_.count(id) != 0) return {};
  Stored s{0, 0, size, type, 0, 0};
  if (Result<void> ok = append(s, size, zdata, nullptr, Deflated::yes); !ok) return ok;
  entries_.emplace(id, s);
  return {};
}

Result<bool> Pack::add_delta(const git_oid& id, git_object_t type, uint64_t size, const git_oid& base,
                             uint64_t delta_size, std::string_view zdelta) {
  if (Result<void> ok = usable(); !ok) return ok.failure();
  if (entries_.count(id) != 0) return true;
  auto b = entries_.find(base);
  if (b == entries_.end() || b->second.depth >= max_depth_) return false;
  const Stored from = b->second;
  Stored s{0, 0, size, type, from.depth + 1, 0};
  if (Result<void> ok = append(s, delta_size, zdelta, &from, Deflated::yes); !ok) return ok.failure();
  entries_.emplace(id, s);
  return true;
}

Result<bool> Pack::add_delta(const git_oid& id, git_object_t type, uint64_t size, const git_oid& base,
                             std::string_view delta) {
  std::string zdelta;
  if (Result<void> ok = codecs_->normal.deflate(zdelta, delta); !ok) return ok.failure();
  return add_delta(id, type, size, base, delta.size(), zdelta);
}

Result<void> Pack::copy_whole(const Pack& from, git_object_t type) {
  if (Result<void> ok = usable(); !ok) return ok;
  if (from.read_fd_ < 0) return Failure("the pack to copy from is not finished");
  std::vector<std::pair<const git_oid*, const Stored*>> todo;
  for (const auto& [id, s] : from.entries_) {
    if (s.type == type && s.depth == 0 && entries_.count(id) == 0) todo.emplace_back(&id, &s);
  }
  // In the order of from's file, which is then read front to back.
  std::sort(todo.begin(), todo.end(), [](const auto& a, const auto& b) { return a.second->offset < b.second->offset; });
  Result<File*> made = file();
  if (!made) {
    broken_ = made.failure();
    return made.failure();
  }
  File& f = **made;
  std::string buf;
  for (const auto& [id, s] : todo) {
    Stored copy = *s;
    copy.offset = f.size;
    buf.resize(s->length);
    for (size_t got = 0; got < buf.size();) {
      const ssize_t n = ::pread(from.read_fd_, buf.data() + got, buf.size() - got, static_cast<off_t>(s->offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken_ = n < 0 ? system_failure("read", from.stem_ + ".pack", errno)
                        : Failure("read " + from.stem_ + ".pack: shorter than its index says");
        return *broken_;
      }
      got += static_cast<size_t>(n);
    }
    f.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    if (Result<void> ok = f.put(buf); !ok) {
      broken_ = ok.failure();
      return ok;
    }
    if (f.crc != s->crc) {
      broken_ = Failure("read " + from.stem_ + ".pack: an object's bytes differ from what was written");
      return *broken_;
    }
    entries_.emplace(*id, copy);
  }
  return {};
}

bool Pack::contains_all(const Pack& other) const {
  for (const auto& e : other.entries_) {
    if (entries_.count(e.first) == 0) return false;
  }
  return true;
}

Result<void> Pack::finish() {
  if (finished_) return {};
  if (Result<void> flushed = flush(); !flushed) {
    finished_ = true;
    file_.reset();
    return flushed;
  }
  finished_ = true;
  const std::unique_ptr<File> file = std::move(file_);  // removed with it unless moved into place
  if (broken_) return *broken_;
  if (entries_.empty()) return {};
  unsigned char trailer[GIT_OID_RAWSZ];
  if (Result<void> ok =
          file->finish(static_cast<uint32_t>(entries_.size()), codecs_->sha, trailer, durable_, &read_fd_);
      !ok) {
    return ok;
  }
  Result<std::string> idx = index(trailer);
  if (!idx) return std::move(idx).failure();
  git_oid name;
  std::memcpy(name.id, trailer, sizeof trailer);
  return write_files(*file, objects_dir(repo_), "pack-" + hex(name), *idx);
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

Result<void> Pack::write_files(File& pack, const std::string& objects, const std::string& name,
                               const std::string& idx) {
  const std::string packs = objects + "/pack";
  if (Result<void> ok = make_dir(packs); !ok) return ok;
  const std::string idx_file = objects + "/" + kTmpDir + "/" + (temp_.empty() ? name : temp_) + ".idx";
  auto fail = [&](Failure f) {
    ::unlink(idx_file.c_str());
    return f;
  };
  if (Result<void> ok = write_new_file(idx_file, idx, 0444, durable_); !ok) return fail(ok.failure());
  // The index last: a pack is found through its index. Until a reference
  // names its objects they are unreachable, and a "git repack -a -d" or
  // "git gc" meanwhile would drop them with the pack: a .keep file keeps
  // git's hands off it until this Pack is gone. It is made before the pack
  // file appears, since repack lists the pack files it will delete when it
  // begins, by their .pack names, and skips only those with a .keep then.
  const std::string keep = packs + "/" + name + ".keep";
  const std::string mark = std::string(kKeepMark) + std::to_string(::getpid()) + "\n";
  if (Result<void> ok = write_new_file(keep, mark, 0444, false); !ok) {
    return fail(ok.failure());
  }
  keep_ = keep;
  const std::string pack_to = packs + "/" + name + ".pack";
  if (::rename(pack.path.c_str(), pack_to.c_str()) != 0) return fail(system_failure("rename", pack.path, errno));
  pack.path = pack_to;  // removed with pack, until its index is in place
  if (::rename(idx_file.c_str(), (packs + "/" + name + ".idx").c_str()) != 0) {
    return fail(system_failure("rename", idx_file, errno));
  }
  pack.path.clear();
  stem_ = packs + "/" + name;
  if (durable_) {
    if (Result<void> ok = sync_path(packs, O_DIRECTORY); !ok) return ok;
  }
  git::Odb odb;
  if (git_repository_odb(odb.out(), repo_) < 0 || git_odb_refresh(odb.get()) < 0) return git::last_failure();
  return {};
}

void Pack::remove_files(const std::string& stem) {
  ::unlink((stem + ".idx").c_str());
  ::unlink((stem + ".pack").c_str());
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
    // is in place already: finishing the move loses nothing. The pack's
    // name is its checksum, which the index's trailer repeats.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".idx") == 0) {
      const std::string stem = objects + "/pack/pack-" + indexed_pack(path);
      if (stem.size() > objects.size() + 10 && exists(stem + ".pack") && !exists(stem + ".idx") &&
          ::rename(path.c_str(), (stem + ".idx").c_str()) == 0) {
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
