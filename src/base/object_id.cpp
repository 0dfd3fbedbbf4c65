#include "base/object_id.h"

#include <cstdio>

#include "base/git.h"

namespace vellumark {

Sha1::Sha1() : md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), ctx_(EVP_MD_CTX_new()) {}

bool Sha1::start() { return md_ && ctx_ && EVP_DigestInit_ex(ctx_.get(), md_.get(), nullptr) == 1; }

bool Sha1::start_object(git_object_t type, size_t size) {
  char head[32];
  const int n = std::snprintf(head, sizeof head, "%s %zu", git_object_type2string(type), size);
  return start() && update(head, static_cast<size_t>(n) + 1);
}

bool Sha1::update(const void* data, size_t size) { return EVP_DigestUpdate(ctx_.get(), data, size) == 1; }

bool Sha1::finish(unsigned char* out) {
  unsigned int size = 0;
  return EVP_DigestFinal_ex(ctx_.get(), out, &size) == 1 && size == GIT_OID_RAWSZ;
}

Result<git_oid> object_id(git_object_t type, std::string_view data, Sha1* fast) {
  git_oid out;
  if (fast == nullptr) {
    if (git_odb_hash(&out, data.data(), data.size(), type) == 0) return out;
    const git_error* e = git_error_last();
    if (e != nullptr && e->klass == GIT_ERROR_SHA) {
      return Failure("its content is made to share its SHA-1 with other content", git::last_failure());
    }
    return git::last_failure();
  }
  if (!fast->start_object(type, data.size()) || !fast->update(data.data(), data.size()) || !fast->finish(out.id)) {
    return Failure("SHA-1 failed");
  }
  return out;
}

}  // namespace vellumark
