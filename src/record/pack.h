#pragma once
// One batch's objects as a pack: streamed to a temporary file as they are
// appended, then completed, given its index and made visible at once, so
// that nothing can name one of its objects before both files are complete
// under their final names.
//
// The index is written here, not by libgit2's indexer, which would resolve
// every delta and hash every tree again (two thirds of a batch's time at
// 10,000 pads, bench/pack_bench); every id, offset and CRC is known on append.
//
// Both files are written in objects/vellumark-tmp/ of the common git
// directory, which git never reads, then moved into objects/pack/, the .idx
// last as git does: a pack is only read through its index. The pack's
// trailer is the SHA-1 of the file read back once its count is set, as git
// fast-import does.
//
// Trees come as deltas made elsewhere (record/delta), from the changes that
// made them: nothing here searches for a base.

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/failure.h"

namespace vellumark::record {

/// zlib's deflate at one level, for objects' data ahead of their append to
/// a pack: one per thread, reused for many objects.
class Deflater {
 public:
  enum class Level { fast, normal };
  explicit Deflater(Level level);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  /// Sets out to the zlib stream of data.
  Result<void> deflate(std::string& out, std::string_view data);

 private:
  friend class Pack;
  struct State;
  std::unique_ptr<State> state_;
};

/// A pack of new objects. Each object is deflated into the pack file as it
/// is appended, through a fixed buffer: memory holds only each object's
/// place in the pack, never the pack. The file is made at the first object.
class Pack {
 public:
  /// A pack for repo. durable: the files and the pack directory are synced
  /// before finish() counts. max_depth caps a chain of deltas, as git's
  /// pack.depth does. workers: the threads that deflate what add_later
  /// queued. temp names the temporary files TEMP.pack and TEMP.idx (a name
  /// no other Pack of the run uses at the same time), instead of unique
  /// names: a test then knows where to place its faults.
  Pack(git_repository* repo, bool durable, unsigned max_depth = 50, unsigned workers = 1, std::string temp = "");
  /// An unfinished pack leaves nothing behind.
  ~Pack();
  Pack(const Pack&) = delete;
  Pack& operator=(const Pack&) = delete;

  /// Appends an object stored whole (commit, tree, blob or tag) and gives
  /// its id: id when the caller has it already (hashed from these very
  /// bytes), else the one object_id gives. An object already in this pack is
  /// not stored twice. Once writing an object has failed, every add and
  /// finish() fails.
  Result<git_oid> add(git_object_t type, std::string_view data, const git_oid* id = nullptr);

  /// Queues the object id of type, with content data, to be deflated on
  /// the pack's workers and appended whole by the next flush(): at the
  /// latest by finish(), or once the queue holds some megabytes.
  Result<void> add_later(git_object_t type, const git_oid& id, std::string data);

  /// Deflates what add_later queued, on the pack's workers, and appends it
  /// in the order it came.
  Result<void> flush();

  /// Appends the object id of type, size bytes, stored whole as zdata, the
  /// zlib stream of its content.
  Result<void> add_deflated(git_object_t type, const git_oid& id, uint64_t size, std::string_view zdata);

  /// Appends the object id of type, whose content is size bytes, as a delta
  /// against base: delta_size bytes, deflated as zdelta. Gives false, and
  /// appends nothing, when base is not in this pack or its chain of deltas
  /// is max_depth long already: the object must then be added whole. True
  /// as well when id is here already.
  Result<bool> add_delta(const git_oid& id, git_object_t type, uint64_t size, const git_oid& base,
                         uint64_t delta_size, std::string_view zdelta);
  /// The same with the delta as it is, deflated here.
  Result<bool> add_delta(const git_oid& id, git_object_t type, uint64_t size, const git_oid& base,
                         std::string_view delta);

  /// Appends every object of type that the finished pack from stores whole
  /// and this pack lacks, as its bytes lie in from's file: nothing is
  /// inflated or deflated again.
  Result<void> copy_whole(const Pack& from, git_object_t type);

  /// Whether id is in this pack.
  bool contains(const git_oid& id) const { return entries_.count(id) != 0; }
  /// Whether every object of other is in this pack.
  bool contains_all(const Pack& other) const;

  /// The number of objects appended.
  size_t count() const { return entries_.size(); }

  /// Writes the pack ("PACK", version 2, deflated objects, SHA-1 trailer)
  /// and its index (version 2), moves them into objects/pack (the .idx
  /// last), synced with the directory when durable, and refreshes the
  /// repository's object database, so that every object reads back through
  /// libgit2. An empty pack writes nothing. Nothing may be added afterwards.
  /// A .keep file protects the pack from git's repacking until unkeep() or
  /// until this Pack goes: give it up once a reference names the pack's
  /// objects (or none will).
  Result<void> finish();

  /// Removes the .keep file of a finished pack.
  void unkeep();

  /// The finished pack's path without ".pack": objects/pack/pack-SUM; empty
  /// before finish() or for an empty pack.
  const std::string& stem() const { return stem_; }

  /// Removes the pack at stem, its index first, as git's repack removes
  /// one: a reader finds a pack through its index.
  static void remove_files(const std::string& stem);

  /// Removes what a killed run left in this tool's own directory, and
  /// completes a move it began (an index whose pack is in objects/pack
  /// already). Call once per run, holding the run's lock.
  static void remove_leftovers(git_repository* repo);

 private:
  struct Stored {
    uint64_t offset = 0;  // of its header in the pack
    uint64_t length = 0;  // of its bytes in the pack
    uint64_t size = 0;    // of the object, not of its delta
    git_object_t type = GIT_OBJECT_INVALID;
    unsigned depth = 0;  // deltas between it and a whole object
    uint32_t crc = 0;    // CRC-32 of its bytes in the pack, for the index
  };
  struct OidHash {
    size_t operator()(const git_oid& id) const;
  };
  struct OidEqual {
    bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b) != 0; }
  };
  struct Codecs;  // SHA-1 and deflate contexts, reused for every object
  struct File;    // the pack file being written

  /// The pack file, made at the first object; null once writing failed.
  Result<File*> file();
  /// Writes the object s stands for (its type and size set) to the pack
  /// file: whole, or as the delta data against base, raw bytes before they
  /// are deflated (or were, with Deflated::yes); sets its offset, length
  /// and CRC. A failed write leaves the pack broken.
  enum class Deflated { no, yes };
  Result<void> append(Stored& s, uint64_t raw, std::string_view data, const Stored* base, Deflated deflated);
  /// Fails, broken, when nothing may be added.
  Result<void> usable() const;
  /// The pack's index (version 2) for the pack whose checksum is trailer.
  Result<std::string> index(const unsigned char* trailer);
  /// Writes the index beside the completed pack and moves both into place.
  Result<void> write_files(File& pack, const std::string& objects, const std::string& name, const std::string& idx);

  git_repository* repo_;
  bool durable_;
  unsigned max_depth_;
  unsigned workers_;
  std::string temp_;
  bool finished_ = false;
  std::unique_ptr<Codecs> codecs_;
  std::unique_ptr<File> file_;     // null until the first object
  std::optional<Failure> broken_;  // why writing an object failed
  std::string keep_;   // the .keep file beside the finished pack, removed with this Pack
  std::string stem_;   // the finished pack's path without ".pack"
  int read_fd_ = -1;   // the finished pack, open for copy_whole
  struct Queued {
    git_object_t type;
    git_oid id;
    std::string data;
  };
  std::vector<Queued> queue_;  // for the next flush()
  size_t queued_bytes_ = 0;
  std::unordered_map<git_oid, Stored, OidHash, OidEqual> entries_;
};

}  // namespace vellumark::record
