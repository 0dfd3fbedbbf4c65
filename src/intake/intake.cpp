#include "intake/intake.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "base/fd.h"
#include "base/path.h"
#include "base/redact.h"
#include "fetch/fetch.h"
#include "fetch/url.h"
#include "intake/interrupt.h"
#include "intake/scheduler.h"
#include "record/maintenance.h"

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

void WaitGroup::add() {
  std::lock_guard<std::mutex> hold(mu_);
  ++count_;
}

void WaitGroup::done() {
  std::lock_guard<std::mutex> hold(mu_);
  if (--count_ == 0) zero_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock<std::mutex> hold(mu_);
  zero_.wait(hold, [&] { return count_ == 0; });
}

Result<void> clean(const std::string& top, const std::vector<record::Entry>& status, Logger& log) {
  std::unordered_set<std::string_view> untracked;
  for (const record::Entry& e : status) {
    if (e.worktree == record::Entry::State::untracked) untracked.insert(e.path);
  }
  Dir dir(::opendir(top.c_str()));
  if (!dir) return system_failure("open", top, errno);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* d = ::readdir(dir.get())) names.emplace_back(d->d_name);
  if (errno != 0) return system_failure("read", top, errno);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name == "." || name == ".." || name == ".git") continue;
    if (!untracked.contains(name)) continue;
    const std::string path = join(top, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return system_failure("lstat", path, errno);
    if (S_ISDIR(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0) return system_failure("remove", path, errno);
    log.log(lines::removed_untracked(name));
  }
  return {};
}

namespace {

/// The process's HTTP client, writing into the working tree's top directory.
class ClientFetcher : public Fetcher {
 public:
  explicit ClientFetcher(std::string top) : top_(std::move(top)) {}
  void start(const std::string& padurl, const std::string& padfile, Done done) override {
    client_.start(padurl, padfile, top_, std::move(done));
  }

 private:
  std::string top_;
  fetch::Client client_;
};

class RecorderRecording : public Recording {
 public:
  explicit RecorderRecording(record::Recorder& recorder) : recorder_(recorder) {}
  std::vector<record::Recorder::Outcome> record(const std::vector<record::Recorder::Pad>& pads) override {
    return recorder_.record(pads);
  }

 private:
  record::Recorder& recorder_;
};

}  // namespace

void run(Worktree& tree, Logger& log, int fd) {
  Interrupts::block();
  record::Recorder recorder(tree);
  RecorderRecording recording(recorder);
  // The client's thread ends before the recorder goes: every fetch has ended
  // once the scheduler has finished.
  ClientFetcher fetcher(tree.top);
  Interrupts interrupts(recorder.commitmu());
  {
    Scheduler tasks(fetcher, recording, [&log](const TaskEnd& end) { log.log(line(end)); });
    LineReader reader(fd);
    std::string padurl;
    while (reader.next(padurl) == LineReader::Next::line) tasks.dispatch(padurl);
    tasks.finish();
  }
  // The clean-up runs with no task alive; its failures are not reported, but
  // every file it removes gets a log line. It holds the commit lock only so
  // that an interrupt waits for it too.
  {
    std::lock_guard<std::mutex> hold(recorder.commitmu());
    if (Result<std::vector<record::Entry>> status = recorder.untracked()) {
      (void)clean(tree.top, *status, log);
    }
  }
  // The run's packs add up over many runs; git's maintenance merges them.
  if (recorder.recorded()) {
    if (Result<void> packed = record::maintain(tree); !packed) log.log(lines::maintenance_failed(packed.failure()));
  }
}

}  // namespace vellumark::intake
