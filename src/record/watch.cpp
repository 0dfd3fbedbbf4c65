#include "record/watch.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace vellumark::record {
namespace {

// Everything that can change a file's content, mode or presence. The kernel
// reports it synchronously with the change, so a take() after a write always
// sees the write's notification.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

/// Whether changes to files below path can happen without a notification
/// here: file systems whose files other machines or a user-space server can
/// change (NFS, SMB, FUSE, 9P, Ceph, AFS and the like).
bool remote(const char* path) {
  struct statfs fs;
  if (::statfs(path, &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x47504653:  // GPFS
    case 0x0BD00BD0:  // Lustre
      return true;
    default:
      return false;
  }
}

}  // namespace

Watch::Watch(std::string top) : top_(std::move(top)), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

void Watch::begin() {
  walked_.clear();
  failed_ = fd_.get() < 0;
}

void Watch::add(const std::string& dir) {
  if (failed_) return;
  std::string full = dir.empty() ? top_ : top_ + "/" + dir.substr(0, dir.size() - 1);
  // Below the top, a symbolic link that replaced the directory is not
  // followed: the add fails and the next status walks again.
  int wd = ::inotify_add_watch(fd_.get(), full.c_str(), kMask | (dir.empty() ? 0 : IN_DONT_FOLLOW));
  if (wd >= 0 && remote(full.c_str())) {
    ::inotify_rm_watch(fd_.get(), wd);
    wd = -1;
  }
  if (wd < 0) {
    failed_ = true;
    return;
  }
  dirs_[wd] = dir;  // the same directory keeps its descriptor, maybe under a new name
  walked_.insert(wd);
}

bool Watch::end() {
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    if (walked_.contains(it->first)) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(fd_.get(), it->first);
    it = dirs_.erase(it);
  }
  walked_.clear();
  lost_ = false;
  return !failed_;
}

bool Watch::take(std::unordered_set<std::string>& paths, bool& attributes) {
  if (fd_.get() < 0 || failed_) return false;
  alignas(inotify_event) char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      lost_ = true;
      break;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) {
        lost_ = true;
        continue;
      }
      auto dir = dirs_.find(e->wd);
      if (dir == dirs_.end()) continue;  // a watch removed by end()
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
        lost_ = true;
        if (e->mask & IN_IGNORED) dirs_.erase(dir);
        continue;
      }
      std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
      if (name.empty() || name == ".git") continue;  // ".git" entries never count
      if (e->mask & IN_ISDIR) {
        lost_ = true;  // a directory created, moved or changed: walk again
        continue;
      }
      if (name == ".gitignore") lost_ = true;
      if (name == ".gitattributes") {
        lost_ = true;
        attributes = true;
      }
      paths.insert(dir->second + std::string(name));
    }
  }
  return !lost_;
}

}  // namespace vellumark::record
