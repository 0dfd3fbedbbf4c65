#pragma once
// Reading pad URLs: standard input split into lines, as bytes.

#include <cstddef>
#include <string>
#include <vector>

namespace vellumark::intake {

/// Longest line accepted, in bytes before its "\n" (a dropped "\r" counts).
inline constexpr size_t line_limit = 65535;

/// Splits a byte stream into lines: "\n" ends a line, one "\r" before it is
/// dropped, bytes after the last "\n" form a last line. A UTF-8 byte-order
/// mark (EF BB BF) at the very start of the stream is dropped. Holds at most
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
  /// Moves the unread bytes to the front and reads once more (setting eof_
  /// at the end or at a read error); returns how far the bytes moved.
  size_t fill();
  /// Whether the start of the stream is settled: a byte-order mark there
  /// skipped, or known to be absent. False while the bytes read so far may
  /// still begin one.
  bool past_mark();

  int fd_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  bool at_start_ = true;  // the byte-order mark is not settled yet
};

}  // namespace vellumark::intake
