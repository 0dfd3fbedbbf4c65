#pragma once
// Reading pad URLs: standard input split into lines, as bytes.

#include <cstddef>
#include <string>
#include <vector>

namespace vellumark::intake {

/// Longest line accepted, in bytes before its "\n" (a dropped "\r" counts).
inline constexpr size_t line_limit = 65535;

/// Splits a byte stream into lines: "\n" ends a line, one "\r" before it is
/// dropped, bytes after the last "\n" form a last line. Holds at most
/// line_limit + 1 unread bytes. Nothing is decoded.
class LineReader {
 public:
  explicit LineReader(int fd);

  enum class Next {
    line,      ///< line holds the next line
    end,       ///< the input ended (or could not be read further)
    too_long,  ///< a line exceeds line_limit: reading stops here
  };
  Next next(std::string& line);

 private:
  int fd_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace vellumark::intake
