#include "intake/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vellumark::intake {

LineReader::LineReader(int fd) : fd_(fd), buf_(line_limit + 1) {}

size_t LineReader::fill() {
  // Make room: move the unread bytes to the front of the buffer.
  const size_t moved = begin_;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the input like its end: what was read still counts.
    if (n <= 0) eof_ = true;
    else end_ += static_cast<size_t>(n);
    return moved;
  }
}

bool LineReader::past_mark() {
  if (!at_start_) return true;
  // A byte-order mark that some editors put first is never part of a URL.
  // Only bytes that may still begin one are held back, and no line ends
  // among them.
  static constexpr char mark[] = "\xEF\xBB\xBF";
  const size_t have = std::min<size_t>(end_ - begin_, 3);
  if (std::memcmp(buf_.data() + begin_, mark, have) != 0 || (have < 3 && eof_)) {
    at_start_ = false;
  } else if (have == 3) {
    begin_ += 3;
    at_start_ = false;
  }
  return !at_start_;
}

LineReader::Next LineReader::next(std::string& line) {
  while (!past_mark()) fill();
  size_t scanned = begin_;
  for (;;) {
    const char* data = buf_.data();
    const void* nl = std::memchr(data + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      size_t pos = static_cast<size_t>(static_cast<const char*>(nl) - data);
      if (pos - begin_ > line_limit) return Next::too_long;
      size_t len = pos - begin_;
      if (len > 0 && data[pos - 1] == '\r') --len;
      line.assign(data + begin_, len);
      begin_ = pos + 1;
      return Next::line;
    }
    scanned = end_;
    if (end_ - begin_ > line_limit) return Next::too_long;
    if (eof_) {
      if (begin_ == end_) return Next::end;
      size_t len = end_ - begin_;
      if (buf_[end_ - 1] == '\r') --len;
      line.assign(buf_.data() + begin_, len);
      begin_ = end_;
      return Next::line;
    }
    scanned -= fill();
  }
}

}  // namespace vellumark::intake
