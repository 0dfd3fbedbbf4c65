#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vellumark {

/// An open file descriptor, closed when its owner lets go of it. Move-free
/// and copy-free: it lives where the file is used.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }

  void reset(int fd) {
    close();
    fd_ = fd;
  }
  int get() const { return fd_; }
  /// Gives up ownership of the descriptor, leaving this one empty.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the file; 0, or the error number of a failed close, which can
  /// report a write that did not reach the disk.
  int close() {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) err = errno;
    fd_ = -1;
    return err;
  }

 private:
  int fd_ = -1;
};

/// An open directory listing, closed when its owner lets go of it.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

}  // namespace vellumark
