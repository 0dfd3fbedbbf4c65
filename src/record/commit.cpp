#include "record/commit.h"

#include <git2/sys/commit.h>

#include <ctime>
#include <string>

#include "base/redact.h"

namespace vellumark::record {
namespace {

/// The author's and committer's fixed identity.
constexpr const char* kName = "Vellumark";
constexpr const char* kEmail = "vellumark@localhost";

/// The fixed identity at the instant now, with the offset of the process's
/// local time zone at that instant.
Result<git::Signature> identity(std::time_t now) {
  tzset();  // follow TZ as it stands, not as it stood at the first call
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return Failure("Failed to read the local time zone");
  git::Signature who;
  if (git_signature_new(who.out(), kName, kEmail, now < 0 ? 0 : now, static_cast<int>(local.tm_gmtoff / 60)) <
      0) {
    return git::last_failure();
  }
  return who;
}

}  // namespace

Result<git_oid> commit(Worktree& tree, git_index* index, const Head& head, std::string_view padfile,
                       std::string_view url) {
  git_repository* repo = tree.repo.get();
  std::string message = "Updated " + std::string(padfile) + " from " + display(url);
  Result<git::Signature> who = identity(std::time(nullptr));
  if (!who) return std::move(who).failure();
  git_oid tree_id;
  if (git_index_write_tree_to(&tree_id, index, repo) < 0) return git::last_failure();
  // By ids: the tree just written and the parent just resolved need not be
  // read back.
  const git_oid* parents[] = {&head.id};
  git_oid id;
  if (git_commit_create_from_ids(&id, repo, nullptr, who->get(), who->get(), nullptr, message.c_str(), &tree_id,
                                 head.born() ? 1 : 0, parents) < 0) {
    return git::last_failure();
  }
  return id;
}

}  // namespace vellumark::record
