#pragma once
// Object ids as git computes them: the SHA-1 of "TYPE SIZE\0" and the
// object's bytes.
//
// Two hashers give the same ids. libgit2's (git_odb_hash) detects the
// crafted collisions of SHA-1 where libgit2 is built with its
// collision-detecting SHA-1; OpenSSL's runs about three times as fast. Bytes
// from outside (a pad's content) go through libgit2's, bytes this tool
// writes itself may go through OpenSSL's. A detected collision fails with a
// cause that says so (Debian's libgit2 1.5 is built with SHA-1DC).

#include <git2.h>
#include <openssl/evp.h>

#include <memory>
#include <string_view>

#include "base/failure.h"

namespace vellumark {

/// SHA-1 through OpenSSL's EVP interface, one context for many digests.
class Sha1 {
 public:
  Sha1();
  bool start();
  /// start(), then git's object header "TYPE SIZE\0": the object's bytes
  /// follow through update().
  bool start_object(git_object_t type, size_t size);
  bool update(const void* data, size_t size);
  /// Writes the 20-byte digest to out.
  bool finish(unsigned char* out);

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

/// The id of an object of type with data: through fast (OpenSSL's SHA-1)
/// when given, else through libgit2's.
Result<git_oid> object_id(git_object_t type, std::string_view data, Sha1* fast = nullptr);

}  // namespace vellumark
