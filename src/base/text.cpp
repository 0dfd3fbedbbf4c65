#include "base/text.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"

namespace vellumark {

namespace {

std::string_view trim_set(std::string_view s, std::string_view space) {
  size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

std::string_view trim(std::string_view s) { return trim_set(s, " \t\n\v\f\r"); }

std::string_view trim_http(std::string_view s) { return trim_set(s, " \t\r\n"); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  for (size_t at = 0; at < bytes;) {
    const ssize_t n = ::getrandom(raw.data() + at, bytes - at, 0);
    if (n < 0 && errno != EINTR) break;  // cannot happen for a few bytes; zeros then
    if (n > 0) at += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Result<std::string> read_file(const std::string& path, Links links, off_t size_hint) {
  int flags = O_RDONLY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return system_failure("open", path, errno);
  std::string data;
  if (size_hint > 0) data.reserve(static_cast<size_t>(size_hint));
  if (Result<void> ok = read_data(fd.get(), data, path); !ok) return ok.failure();
  return data;
}

Result<void> read_data(int fd, std::string& out, const std::string& path, size_t limit) {
  char chunk[65536];
  while (limit > 0) {
    ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, limit));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure("read", path, errno);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
    limit -= static_cast<size_t>(n);
  }
  return {};
}

Result<void> write_data(int fd, std::string_view data, const std::string& path, off_t at) {
  while (!data.empty()) {
    const ssize_t n = at < 0 ? ::write(fd, data.data(), data.size()) : ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_failure(at < 0 ? "write" : "pwrite", path, errno);
    data.remove_prefix(static_cast<size_t>(n));
    if (at >= 0) at += n;
  }
  return {};
}

Result<void> write_new_file(const std::string& path, std::string_view data, mode_t mode, bool durable) {
  ::unlink(path.c_str());
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return system_failure("create", path, errno);
  if (Result<void> ok = write_data(fd.get(), data, path); !ok) return ok;
  if (durable && ::fsync(fd.get()) != 0) return system_failure("fsync", path, errno);
  if (int err = fd.close(); err != 0) return system_failure("close", path, err);
  return {};
}

Result<void> sync_path(const std::string& path, int flags) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (fd.get() < 0) return system_failure("open", path, errno);
  if (::fsync(fd.get()) != 0) return system_failure("fsync", path, errno);
  return {};
}

}  // namespace vellumark
