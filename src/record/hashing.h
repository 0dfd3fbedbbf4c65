#pragma once
// Object ids: the SHA-1 that git names an object by, from one function.
//
// A blob holds what a server sent, so it is hashed by libgit2 with collision
// detection (its SHA-1DC, which Debian's libgit2 1.5 is built with): a pair
// of contents crafted to share an id would otherwise become one object, and
// git would then refuse the archive. Trees and commits, whose bytes this
// tool writes itself, take OpenSSL's SHA-1, five times as fast: at 100,000
// pads every commit's root tree is some 4 MB.

#include <git2.h>

#include <memory>
#include <string_view>

#include "base/failure.h"

namespace vellumark::record {

/// SHA-1 through OpenSSL's EVP interface, one context for many digests.
/// Also what a pack's trailer and its index's checksum are made with.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  bool start();
  bool update(const void* data, size_t size);
  /// Writes the 20-byte digest to out.
  bool finish(unsigned char* out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The id git gives an object of type whose content is data. A blob is
/// hashed with collision detection, and a detected collision fails with a
/// cause that says so; a tree or a commit with sha, or with a context of
/// its own when sha is null.
Result<git_oid> object_id(git_object_t type, std::string_view data, Sha1* sha = nullptr);

}  // namespace vellumark::record
