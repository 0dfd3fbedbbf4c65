// Placeholder until recording lands.
#include "record/record.h"

namespace vellumark::record {

struct Recorder::State {
  // A reference, not a copy, so the Worktree has to outlive the Recorder.
  Worktree& tree;
  std::mutex commitmu;
};
Recorder::Recorder(Worktree& tree) : state_(new State{tree, {}}) {}
Recorder::~Recorder() = default;
std::mutex& Recorder::commitmu() { return state_->commitmu; }
// Writes nothing and refuses every call, with the url as the only argument used in the message.
Result<git_oid> Recorder::record(std::string_view, std::string_view url) {
  return Failure("No changes recorded for " + std::string(url));
}
Result<std::vector<Entry>> Recorder::status() {
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
  git::StatusList list;
  if (git_status_list_new(list.out(), state_->tree.repo.get(), &opts) != 0) return git::last_failure();
  std::vector<Entry> out;
  for (size_t i = 0; i < git_status_list_entrycount(list.get()); ++i) {
    const git_status_entry* e = git_status_byindex(list.get(), i);
    // libgit2 fills index_to_workdir only for entries that differ in the working tree, so the flag
    // is tested before the pointer is followed. Modified, deleted and staged entries are left out.
    if (e->status & GIT_STATUS_WT_NEW) out.push_back({e->index_to_workdir->new_file.path, Entry::State::untracked, Entry::State::untracked});
  }
  return out;
}

}  // namespace vellumark::record
