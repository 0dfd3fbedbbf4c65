#pragma once
// Small owning handles for libgit2 objects.

#include <git2.h>

#include <string>
#include <utility>

#include "base/failure.h"

namespace vellumark::git {

/// Owns one libgit2 object and frees it with its own free function.
/// Move-only. out() hands the slot to a libgit2 call that fills it.
template <class T, void (*Free)(T*)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T* p) : p_(p) {}
  Handle(Handle&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  T* get() const { return p_; }
  T** out() {
    reset();
    return &p_;
  }
  T* release() { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) {
    if (p_) Free(p_);
    p_ = p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

using Repository = Handle<git_repository, git_repository_free>;
using Index = Handle<git_index, git_index_free>;
using Tree = Handle<git_tree, git_tree_free>;
using Commit = Handle<git_commit, git_commit_free>;
using Reference = Handle<git_reference, git_reference_free>;
using Config = Handle<git_config, git_config_free>;
using Diff = Handle<git_diff, git_diff_free>;
using StatusList = Handle<git_status_list, git_status_list_free>;
using Odb = Handle<git_odb, git_odb_free>;

/// The failure libgit2 reported for the last call on this thread. Read it on
/// the failing thread, right after the call. err, the errno saved right
/// after the call, gives the reason when libgit2 left no message (a full
/// disk while it writes a file, say).
Failure last_failure(int err = 0);

/// An object id in hexadecimal, as git shows it.
std::string hex(const git_oid& id);

/// repo's object directory ("objects" in its common directory, which its
/// linked working trees share), without a trailing slash.
std::string objects_dir(git_repository* repo);

/// Makes libgit2 ready for use by several threads; call once in main before
/// any other thread starts.
void init();

}  // namespace vellumark::git
