#include "fetch/padfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/path.h"

namespace vellumark::fetch {

namespace {

int open_at(int dir, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

struct FreeChars {
  void operator()(char* s) const { std::free(s); }
};

/// The path, from the directory top, of the existing file that the link at
/// padpath leads to, or "" when it leads outside top, into a ".git"
/// directory, or nowhere; nothing, with err set, when resolving fails otherwise.
std::optional<std::string> inside(const std::string& top, const std::string& padpath, int& err) {
  err = 0;
  std::unique_ptr<char, FreeChars> real_top(::realpath(top.c_str(), nullptr));
  if (!real_top) {
    err = errno;
    return std::nullopt;
  }
  std::unique_ptr<char, FreeChars> real(::realpath(padpath.c_str(), nullptr));
  if (!real) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string();  // dangling
    err = errno;
    return std::nullopt;
  }
  std::string prefix = real_top.get();
  if (prefix != "/") prefix += '/';
  std::string target = real.get();
  if (target == real_top.get()) return std::string(".");  // the top itself
  if (target.compare(0, prefix.size(), prefix) != 0) return std::string();
  std::string rel = target.substr(prefix.size());
  for (size_t i = 0; i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (rel.compare(i, j - i, ".git") == 0 && j - i == 4) return std::string();
    i = j + 1;
  }
  return rel;
}

}  // namespace

Result<void> open_pad_file(std::string_view top_view, std::string_view padfile, Fd& file) {
  std::string top(top_view), name(padfile);
  std::string padpath = join(top, padfile);
  auto refuse = [&](std::string why) { return Failure("open " + padpath, Failure(std::move(why))); };
  if (name.find('/') != std::string::npos) return refuse("not a plain file name");

  Fd dir(open_at(AT_FDCWD, top, O_PATH | O_DIRECTORY));
  if (dir.get() < 0) return system_failure("open", padpath, errno);
  file.reset(open_at(dir.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW, 0666));
  if (file.get() < 0 && errno == ELOOP) {
    // A symbolic link: followed only to a file inside the tree.
    int err;
    std::optional<std::string> rel = inside(top, padpath, err);
    if (!rel) return system_failure("open", padpath, err);
    if (rel->empty()) return refuse("is a symbolic link leading outside the working tree");
    int at = dir.get();
    Fd parent;
    for (size_t i = 0;;) {
      size_t j = rel->find('/', i);
      if (j == std::string::npos) {
        file.reset(open_at(at, rel->substr(i), O_RDWR | O_NOFOLLOW));
        break;
      }
      int next = open_at(at, rel->substr(i, j - i), O_PATH | O_DIRECTORY | O_NOFOLLOW);
      if (next < 0) break;
      parent.reset(next);
      at = next;
      i = j + 1;
    }
  }
  if (file.get() < 0) return system_failure("open", padpath, errno);

  struct stat st;
  if (::fstat(file.get(), &st) != 0) return system_failure("stat", padpath, errno);
  Result<void> ok;
  if (!S_ISREG(st.st_mode)) {
    ok = refuse("is not a regular file");
  } else if (st.st_nlink > 1) {
    ok = refuse("has " + std::to_string(st.st_nlink) + " links");
  } else if (::ftruncate(file.get(), 0) != 0) {
    ok = system_failure("truncate", padpath, errno);
  }
  if (!ok) file.close();
  return ok;
}

}  // namespace vellumark::fetch
