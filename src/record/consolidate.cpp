#include "record/consolidate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/git.h"
#include "base/object_id.h"
#include "base/path.h"
#include "base/text.h"
#include "record/config.h"
#include "record/pack.h"
#include "record/pack_file.h"
#include "record/pack_format.h"

namespace vellumark::record {
namespace {

constexpr size_t kSum = GIT_OID_RAWSZ;
constexpr size_t kPackHeader = 12;
// An index (version 2): magic and version, 256 counts, then per object its
// id, CRC and offset, then the 64-bit offsets, the pack's checksum and its
// own.
constexpr size_t kIndexHeader = 8;
constexpr size_t kFanout = kIndexHeader + 256 * 4;
constexpr size_t kPerObject = GIT_OID_RAWSZ + 4 + 4;
// Index entries read at a time.
constexpr size_t kBlock = 4096;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

uint32_t be32(const unsigned char* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

/// Whether the user's git is left to maintain itself automatically:
/// gc.auto and gc.autoPackLimit not 0.
bool automatic(git_repository* repo) {
  git::Config config;
  if (git_repository_config_snapshot(config.out(), repo) < 0) {
    git_error_clear();
    return false;
  }
  for (const char* name : {"gc.auto", "gc.autoPackLimit"}) {
    int64_t n = 1;
    if (git_config_get_int64(&n, config.get(), name) < 0) {
      git_error_clear();
    } else if (n <= 0) {
      return false;
    }
  }
  return true;
}

struct Candidate {
  std::string name;  // "pack-HEX"
  uint32_t count = 0;
};

/// The packs of the directory packs that may be merged, by object count,
/// smallest first; none while a multi-pack index covers them.
std::vector<Candidate> candidates(const std::string& packs) {
  std::vector<Candidate> out;
  if (exists(packs + "/multi-pack-index")) return out;
  Dir dir(::opendir(packs.c_str()));
  if (!dir) return out;
  for (dirent* e; (e = ::readdir(dir.get())) != nullptr;) {
    const std::string file = e->d_name;
    if (file.size() <= 9 || file.compare(0, 5, "pack-") != 0 || file.compare(file.size() - 4, 4, ".idx") != 0) {
      continue;
    }
    const std::string stem = join(packs, file.substr(0, file.size() - 4));
    if (!exists(stem + ".pack")) continue;
    bool held = false;
    for (const char* ext : {".keep", ".promisor", ".mtimes", ".bitmap"}) held = held || exists(stem + ext);
    if (held) continue;
    Fd fd(::open((stem + ".idx").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    unsigned char head[kFanout];
    if (fd.get() < 0 || ::pread(fd.get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        std::memcmp(head, "\377tOc", 4) != 0 || be32(head + 4) != 2) {
      continue;
    }
    out.push_back(Candidate{file.substr(0, file.size() - 4), be32(head + kFanout - 4)});
  }
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    return a.count != b.count ? a.count < b.count : a.name < b.name;
  });
  return out;
}

/// One pack being merged, open from the start: a git gc that removes it
/// meanwhile takes nothing from the merge.
struct Source {
  std::string name;
  std::string pack_path;
  std::string idx_path;
  Fd pack;
  Fd idx;
  uint64_t pack_size = 0;
  uint64_t idx_size = 0;
  uint32_t count = 0;
  uint64_t large = 0;              // entries of its table of 64-bit offsets
  unsigned char pack_sum[kSum]{};  // the pack's checksum, as its index has it
  uint64_t at = 0;                 // where its objects begin in the merged pack
};

Failure damaged(const std::string& path, const char* what) { return Failure(path + ": " + what); }

/// Checks that the trailer after fd's first size bytes is their SHA-1,
/// reading them through buf, and gives it; copies the bytes from skip on to
/// out when given.
Result<void> check_sum(int fd, uint64_t size, const std::string& path, char* buf, Sha1& sha, unsigned char* trailer,
                       PackFile* out = nullptr, uint64_t skip = 0) {
  if (!sha.start()) return Failure("SHA-1 failed");
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kPackBuffer, size - at));
    if (Result<void> ok = read_at(fd, buf, n, at, path); !ok) return ok;
    if (!sha.update(buf, n)) return Failure("SHA-1 failed");
    if (out != nullptr && at + n > skip) {
      const size_t from = at >= skip ? 0 : static_cast<size_t>(skip - at);
      if (Result<void> ok = out->put(std::string_view(buf + from, n - from)); !ok) return ok;
    }
    at += n;
  }
  unsigned char sum[kSum];
  if (!sha.finish(sum)) return Failure("SHA-1 failed");
  if (Result<void> ok = read_at(fd, reinterpret_cast<char*>(trailer), kSum, size, path); !ok) return ok;
  if (std::memcmp(sum, trailer, kSum) != 0) return damaged(path, "checksum mismatch");
  return {};
}

/// Opens path read-only into fd and sets size to its size.
Result<void> open_read(const std::string& path, Fd& fd, uint64_t& size) {
  fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0) return system_failure("open", path, errno);
  if (::fstat(fd.get(), &st) != 0) return system_failure("stat", path, errno);
  size = static_cast<uint64_t>(st.st_size);
  return {};
}

/// Opens the pack name of packs, of count objects, and checks its index
/// whole (which the merged index is made of) and the pack's header.
Result<Source> open_source(const std::string& packs, const std::string& name, uint32_t count, char* buf, Sha1& sha) {
  Source s;
  s.name = name;
  s.count = count;
  s.pack_path = join(packs, name + ".pack");
  s.idx_path = join(packs, name + ".idx");
  if (Result<void> ok = open_read(s.pack_path, s.pack, s.pack_size); !ok) return ok.failure();
  if (Result<void> ok = open_read(s.idx_path, s.idx, s.idx_size); !ok) return ok.failure();
  const uint64_t least = kFanout + uint64_t{count} * kPerObject + 2 * kSum;
  if (s.idx_size < least || (s.idx_size - least) % 8 != 0) return damaged(s.idx_path, "wrong size");
  s.large = (s.idx_size - least) / 8;
  unsigned char head[kFanout];
  if (Result<void> ok = read_at(s.idx.get(), reinterpret_cast<char*>(head), sizeof head, 0, s.idx_path); !ok) {
    return ok.failure();
  }
  if (std::memcmp(head, "\377tOc", 4) != 0 || be32(head + 4) != 2 || be32(head + kFanout - 4) != count) {
    return damaged(s.idx_path, "not the index it was");
  }
  unsigned char own[kSum];
  if (Result<void> ok = check_sum(s.idx.get(), s.idx_size - kSum, s.idx_path, buf, sha, own); !ok) return ok.failure();
  if (Result<void> ok = read_at(s.idx.get(), reinterpret_cast<char*>(s.pack_sum), kSum, s.idx_size - 2 * kSum, s.idx_path);
      !ok) {
    return ok.failure();
  }
  unsigned char pack_head[kPackHeader];
  if (s.pack_size < kPackHeader + kSum) return damaged(s.pack_path, "too short");
  if (Result<void> ok = read_at(s.pack.get(), reinterpret_cast<char*>(pack_head), kPackHeader, 0, s.pack_path); !ok) {
    return ok.failure();
  }
  const uint32_t version = be32(pack_head + 4);
  if (std::memcmp(pack_head, "PACK", 4) != 0 || (version != 2 && version != 3) || be32(pack_head + 8) != count) {
    return damaged(s.pack_path, "not the pack its index is for");
  }
  return s;
}

/// Appends the index entries of s, their offsets moved to where its
/// objects land in the merged pack, reading its index a block at a time.
Result<void> add_entries(const Source& s, std::vector<IndexEntry>& out) {
  auto ids = std::make_unique<unsigned char[]>(kBlock * GIT_OID_RAWSZ);
  auto crcs = std::make_unique<unsigned char[]>(kBlock * 4);
  auto offsets = std::make_unique<unsigned char[]>(kBlock * 4);
  const uint64_t crc_table = kFanout + uint64_t{s.count} * GIT_OID_RAWSZ;
  const uint64_t offset_table = crc_table + uint64_t{s.count} * 4;
  const uint64_t large_table = offset_table + uint64_t{s.count} * 4;
  const uint64_t end = s.pack_size - kSum;
  for (uint64_t first = 0; first < s.count; first += kBlock) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, s.count - first));
    Result<void> ok = read_at(s.idx.get(), reinterpret_cast<char*>(ids.get()), n * GIT_OID_RAWSZ,
                              kFanout + first * GIT_OID_RAWSZ, s.idx_path);
    if (ok) ok = read_at(s.idx.get(), reinterpret_cast<char*>(crcs.get()), n * 4, crc_table + first * 4, s.idx_path);
    if (ok) {
      ok = read_at(s.idx.get(), reinterpret_cast<char*>(offsets.get()), n * 4, offset_table + first * 4, s.idx_path);
    }
    if (!ok) return ok;
    for (size_t i = 0; i < n; ++i) {
      IndexEntry e;
      std::memcpy(e.id.id, ids.get() + i * GIT_OID_RAWSZ, GIT_OID_RAWSZ);
      e.crc = be32(crcs.get() + i * 4);
      e.offset = be32(offsets.get() + i * 4);
      if (e.offset & 0x80000000u) {
        const uint64_t k = e.offset & 0x7fffffffu;
        unsigned char wide[8];
        if (k >= s.large) return damaged(s.idx_path, "offset out of range");
        if (ok = read_at(s.idx.get(), reinterpret_cast<char*>(wide), 8, large_table + k * 8, s.idx_path); !ok) return ok;
        e.offset = (uint64_t{be32(wide)} << 32) | be32(wide + 4);
      }
      if (e.offset < kPackHeader || e.offset >= end) return damaged(s.idx_path, "offset out of range");
      e.offset = e.offset - kPackHeader + s.at;
      out.push_back(e);
    }
  }
  return {};
}

/// The index entries of sources, sorted by id; drops from sources, and
/// begins again without, the smaller of two packs that hold the same
/// object: the merged pack may hold an object once only, and the one that
/// stays out keeps its copy.
Result<std::vector<IndexEntry>> entries(std::vector<Source>& sources) {
  for (;;) {
    std::vector<IndexEntry> out;
    uint64_t total = 0;
    uint64_t at = kPackHeader;
    for (Source& s : sources) {
      s.at = at;
      at += s.pack_size - kPackHeader - kSum;
      total += s.count;
    }
    if (sources.size() < 2 || total > UINT32_MAX) return std::vector<IndexEntry>();
    out.reserve(total);
    for (const Source& s : sources) {
      if (Result<void> ok = add_entries(s, out); !ok) return ok.failure();
    }
    std::sort(out.begin(), out.end(),
              [](const IndexEntry& a, const IndexEntry& b) { return git_oid_cmp(&a.id, &b.id) < 0; });
    // The source an entry came from: the last whose objects begin at or
    // before it.
    auto source_of = [&](const IndexEntry& e) {
      return static_cast<size_t>(std::upper_bound(sources.begin(), sources.end(), e.offset,
                                                  [](uint64_t o, const Source& s) { return o < s.at; }) -
                                 sources.begin() - 1);
    };
    std::vector<bool> drop(sources.size());
    for (size_t i = 1; i < out.size(); ++i) {
      if (git_oid_equal(&out[i - 1].id, &out[i].id)) {
        const size_t a = source_of(out[i - 1]), b = source_of(out[i]);
        drop[sources[a].count < sources[b].count || (sources[a].count == sources[b].count && a < b) ? a : b] = true;
      }
    }
    if (std::find(drop.begin(), drop.end(), true) == drop.end()) return out;
    std::vector<Source> kept;
    for (size_t i = 0; i < sources.size(); ++i) {
      if (!drop[i]) kept.push_back(std::move(sources[i]));
    }
    sources = std::move(kept);
  }
}

/// Removes the file at path with its owner, unless released.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// The packs, smallest first, form a geometric progression when each holds
// at least twice the objects of the one before it; then no merge is due.
// Walking down from the largest, the first pack that holds less than twice
// its smaller neighbour breaks the progression: it and every pack below it
// are merged. The merged pack may then be too large for the packs above it,
// so each of those joins the merge while it holds less than twice the
// merge's total, until what stays above is a progression again. A pack
// merged once is merged again only after the packs below it have grown to
// about its size, so each object is copied about log2(runs) times in all,
// and the packs stay about log2(runs) in number.
size_t geometric_merge(const std::vector<uint64_t>& counts) {
  size_t split = counts.size();
  while (split > 1 && counts[split - 1] >= 2 * counts[split - 2]) --split;
  if (split <= 1) return 0;
  uint64_t total = 0;
  for (size_t i = 0; i < split; ++i) total += counts[i];
  while (split < counts.size() && counts[split] < 2 * total) total += counts[split++];
  return split;
}

Result<size_t> consolidate_packs(git_repository* repo, bool durable) {
  if (!automatic(repo)) return size_t{0};
  const std::string packs = git::objects_dir(repo) + "/pack";
  const std::vector<Candidate> found = candidates(packs);
  std::vector<uint64_t> counts;
  for (const Candidate& c : found) counts.push_back(c.count);
  const size_t n = geometric_merge(counts);
  if (n < 2) return size_t{0};

  auto buf = std::make_unique<char[]>(kPackBuffer);
  Sha1 sha;
  std::vector<Source> sources;
  for (size_t i = 0; i < n; ++i) {
    Result<Source> s = open_source(packs, found[i].name, found[i].count, buf.get(), sha);
    if (!s) return std::move(s).failure();
    sources.push_back(std::move(*s));
  }
  Result<std::vector<IndexEntry>> merged = entries(sources);
  if (!merged) return std::move(merged).failure();
  if (merged->empty()) return size_t{0};

  // The sources' objects as they lie, each checked against its pack's
  // trailer and the checksum its index records on the way. The distance
  // from a delta back to its base stays the same; a delta naming its base
  // by id finds it in the same pack, so in the merged one.
  const SharedPerm shared(repo);
  Result<std::string> tmp = own_dir(repo, shared);
  if (!tmp) return std::move(tmp).failure();
  PackFile pack;
  if (Result<void> ok = pack.open(*tmp, join(*tmp, "merge.pack")); !ok) return ok.failure();
  if (Result<void> ok = shared.adjust(pack.path); !ok) return ok.failure();
  for (const Source& s : sources) {
    unsigned char trailer[kSum];
    Result<void> ok = check_sum(s.pack.get(), s.pack_size - kSum, s.pack_path, buf.get(), sha, trailer, &pack, kPackHeader);
    if (ok && std::memcmp(trailer, s.pack_sum, kSum) != 0) ok = damaged(s.pack_path, "not the pack its index is for");
    if (!ok) return ok.failure();
  }
  unsigned char trailer[kSum];
  int reader = -1;
  const Result<void> finished = pack.finish(static_cast<uint32_t>(merged->size()), sha, trailer, durable, &reader);
  Fd read_back(reader);
  if (!finished) return finished.failure();
  git_oid id;
  std::memcpy(id.id, trailer, kSum);
  const std::string name = "pack-" + git::hex(id);
  // In place already (merged by a run whose sources outlived it): moving
  // the same pack over itself, and removing it on a failure, would risk
  // the objects it holds.
  if (exists(join(packs, name + ".pack")) || exists(join(packs, name + ".idx"))) return size_t{0};
  Result<std::string> index = pack_index(std::move(*merged), trailer, sha);
  if (!index) return std::move(index).failure();
  TempFile idx{join(*tmp, "merge.idx")};
  if (Result<void> ok = write_new_file(idx.path, *index, 0444, durable); !ok) return ok.failure();
  if (Result<void> ok = shared.adjust(idx.path); !ok) return ok.failure();

  PlaceOptions options{durable, shared, {}};
  for (const Source& s : sources) options.replaces.push_back(s.name);
  TempFile keep;
  if (Result<void> ok = place_pack(repo, name, pack, idx.path, options, keep.path); !ok) return ok.failure();
  // Every object is in the merged pack now: the sources may go, and a git
  // gc that begins now finds each object in one pack or the other.
  for (const Source& s : sources) remove_replaced(repo, s.name);
  if (durable) {
    if (Result<void> ok = sync_path(packs, O_DIRECTORY); !ok) return ok.failure();
  }
  ::unlink(keep.path.c_str());
  keep.path.clear();
  if (Result<void> ok = reopen_odb(repo); !ok) return ok.failure();
  return sources.size();
}

}  // namespace vellumark::record
