#include "intake/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellumark::intake {

LineReader::LineReader(int fd) : fd_(fd), buf_(line_limit + 1) {}

LineReader::Next LineReader::next(std::string& line) {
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
    // Make room: move the unread bytes to the front of the buffer.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned -= begin_;
      begin_ = 0;
    }
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read error ends the input like its end: what was read still counts.
      eof_ = true;
      continue;
    }
    end_ += static_cast<size_t>(n);
  }
}

}  // namespace vellumark::intake
