#pragma once
// Intake: reading pad URLs from standard input, one update task per line,
// waiting for all of them and the final clean-up.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/log.h"
#include "record/record.h"

namespace vellumark::intake {

/// The run's working tree: opened by start-up, recorded into by record.
using record::Worktree;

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

/// Counts the update tasks that have started and not yet ended.
class WaitGroup {
 public:
  void add();
  void done();
  /// Blocks until the count is zero, without time limit.
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  size_t count_ = 0;
};

/// Removes the untracked files of the top directory named by status: its
/// non-directory entries other than ".git", in ascending byte order of their
/// names, logging "Removed untracked file NAME" after each removal. Stops at
/// the first removal that fails.
Result<void> clean(const std::string& top, const std::vector<record::Entry>& status, Logger& log);

/// Reads pad URLs from fd and archives each; returns once every task has
/// ended and the clean-up has run.
void run(Worktree& tree, Logger& log, int fd);

}  // namespace vellumark::intake
