#include "base/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace vellumark {

std::string log_line(std::string_view message, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += message;
  if (line.back() != '\n') line += '\n';
  return line;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Logger::log(std::string_view message) {
  std::string line = log_line(message, std::time(nullptr));
  std::lock_guard<std::mutex> hold(mu_);
  write_all(fd_, line);
}

void Logger::fatal(std::string_view message) {
  log(message);
  std::exit(1);
}

}  // namespace vellumark
