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
    // A file name holds no "://", so display() only escapes its control bytes.
    log.log("Removed untracked file " + display(name));
  }
  return {};
}

namespace {

// One run: the update tasks in flight and the threads that carry them.
//
// A task's life: dispatch() starts its fetch on the client's event loop; the
// fetch outcome is queued for the recording thread, which records a written
// pad under the commit lock, writes the task's log line and only then leaves
// the wait counter. Tasks whose pad URLs name the same pad file run one after
// another, so no two of them ever write that file at once.
class Run {
 public:
  /// The most pads one batch records, and how long the first pad of a batch
  /// waits for others while fetches go on.
  static constexpr size_t batch_limit = 256;
  static constexpr std::chrono::milliseconds gather_window{50};

  Run(Worktree& tree, Logger& log) : tree_(tree), log_(log), recorder_(tree) {}

  void dispatch(std::string padurl) {
    wg_.add();
    std::string padfile = fetch::pad_file_name(padurl);
    {
      std::lock_guard<std::mutex> hold(mu_);
      auto [it, fresh] = waiting_.try_emplace(padfile);
      if (!fresh) {
        it->second.push_back(std::move(padurl));
        return;
      }
    }
    start(std::move(padurl));
  }

  // Waits for every task, then stops the recording thread.
  void finish() {
    wg_.wait();
    {
      std::lock_guard<std::mutex> hold(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    recording_.join();
  }

  record::Recorder& recorder() { return recorder_; }

 private:
  struct Fetched {
    std::string padurl;
    fetch::Outcome outcome;
  };

  void start(std::string padurl) {
    std::string url = padurl;
    {
      std::lock_guard<std::mutex> hold(mu_);
      ++fetching_;
    }
    client_.start(std::move(url), tree_.top, [this, padurl = std::move(padurl)](fetch::Outcome o) {
      {
        std::lock_guard<std::mutex> hold(mu_);
        --fetching_;
        fetched_.push_back(Fetched{padurl, std::move(o)});
      }
      ready_.notify_one();
    });
  }

  // Ends the fetched tasks batch by batch. A batch is every pad fetched and
  // waiting, up to batch_limit: after the first one arrives the loop waits up
  // to gather_window for more while fetches are still going on, so that a
  // server that answers slowly still gives batches of many pads. A pad's line
  // is written once its batch is recorded.
  void record_loop() {
    for (;;) {
      std::vector<Fetched> batch;
      {
        std::unique_lock<std::mutex> hold(mu_);
        ready_.wait(hold, [&] { return stopping_ || !fetched_.empty(); });
        if (fetched_.empty()) return;
        auto until = std::chrono::steady_clock::now() + gather_window;
        ready_.wait_until(hold, until, [&] { return fetched_.size() >= batch_limit || fetching_ == 0; });
        while (!fetched_.empty() && batch.size() < batch_limit) {
          batch.push_back(std::move(fetched_.front()));
          fetched_.pop_front();
        }
      }
      std::vector<record::Recorder::Pad> pads;
      for (Fetched& f : batch) {
        if (f.outcome) pads.push_back({f.outcome->padfile, f.padurl});
      }
      std::vector<Result<git_oid>> recorded = recorder_.record(pads);
      size_t next = 0;
      for (Fetched& f : batch) {
        if (!f.outcome) {
          end_task(f.padurl, f.outcome.failure().text());
          continue;
        }
        Result<git_oid>& id = recorded[next++];
        end_task(f.padurl, id ? "Updated " + display(f.padurl) : id.failure().text());
      }
    }
  }

  // Logs the task's line, lets the next task of the same pad file go, and
  // leaves the wait counter last of all.
  void end_task(const std::string& padurl, const std::string& line) {
    log_.log(line);
    std::optional<std::string> next;
    {
      std::lock_guard<std::mutex> hold(mu_);
      // Every task in flight has its pad file's entry; the check only keeps
      // a missing one from being dereferenced.
      auto it = waiting_.find(fetch::pad_file_name(padurl));
      if (it != waiting_.end() && it->second.empty()) {
        waiting_.erase(it);
      } else if (it != waiting_.end()) {
        next = std::move(it->second.front());
        it->second.pop_front();
      }
    }
    if (next) start(std::move(*next));
    wg_.done();
  }

  Worktree& tree_;
  Logger& log_;
  record::Recorder recorder_;
  WaitGroup wg_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Fetched> fetched_;
  size_t fetching_ = 0;  // fetches started and not yet in fetched_
  bool stopping_ = false;
  // Pad files with a task in flight, each with the pad URLs waiting for it.
  std::unordered_map<std::string, std::deque<std::string>> waiting_;
  fetch::Client client_;
  std::thread recording_{[this] { record_loop(); }};
};

}  // namespace

void run(Worktree& tree, Logger& log, int fd) {
  Interrupts::block();
  Run tasks(tree, log);
  Interrupts interrupts(tasks.recorder().commitmu());
  LineReader reader(fd);
  std::string line;
  while (reader.next(line) == LineReader::Next::line) tasks.dispatch(line);
  tasks.finish();
  // The clean-up runs with no task alive; its failures are not reported, but
  // every file it removes gets a log line. It holds the commit lock only so
  // that an interrupt waits for it too.
  {
    std::lock_guard<std::mutex> hold(tasks.recorder().commitmu());
    if (Result<std::vector<record::Entry>> status = tasks.recorder().untracked()) {
      (void)clean(tree.top, *status, log);
    }
  }
  // The run's packs add up over many runs; git's maintenance merges them.
  if (tasks.recorder().recorded()) {
    if (Result<void> packed = record::maintain(tree); !packed) log.log(packed.failure().text());
  }
}

}  // namespace vellumark::intake
