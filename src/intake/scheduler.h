#pragma once
// The order in which pad tasks run: a window of fetches, one pad file's
// tasks one after another, and the recording of fetched pads in batches.
// The network and the repository are reached through two small interfaces,
// so that the order can be tested with fakes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/lines.h"
#include "fetch/fetch.h"
#include "record/record.h"

namespace vellumark::intake {

/// Fetches pads. start() may be called from any of the scheduler's threads;
/// done runs exactly once, on any thread, and must not block.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  using Done = std::function<void(fetch::Outcome)>;
  virtual void start(const std::string& padurl, const std::string& padfile, Done done) = 0;
};

/// Records a batch of written pads (record::Recorder::record).
class Recording {
 public:
  virtual ~Recording() = default;
  virtual std::vector<record::Recorder::Outcome> record(const std::vector<record::Recorder::Pad>& pads) = 0;
};

struct Limits {
  /// Fetches started and not yet ended. The client keeps its own, narrower
  /// window of requests; this one is as wide as ahead, so that fetches
  /// waiting in the client for a server that holds requests back leave
  /// room for other servers' pads.
  size_t window = 4096;
  /// The most pads handed to the recorder at once; it bounds the work of
  /// one batch itself, by the size of the trees it writes.
  size_t batch_limit = 1024;
  /// How long the first pad of a batch waits for others while fetches go on.
  std::chrono::milliseconds gather_window{50};
  /// Tasks started and not yet ended: fetching, fetched and waiting for the
  /// recorder, or being recorded. Enough for a batch being recorded, the
  /// next one gathering and the window; the rest wait as URL and pad file
  /// name, rather than fetched far ahead of a recorder that is behind.
  size_t ahead = 4096;
};

/// Runs pad tasks: dispatch() one per pad URL, then finish(). Each task ends
/// with exactly one call of ended, on the recording thread, in the order the
/// tasks end. Tasks whose URLs give the same pad file run one after another
/// in dispatch order, so no two of them ever write that file at once.
class Scheduler {
 public:
  using Ended = std::function<void(const TaskEnd&)>;
  Scheduler(Fetcher& fetcher, Recording& recording, Ended ended, Limits limits = Limits());
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void dispatch(std::string padurl);
  /// Tasks dispatched and not yet handed to the fetcher whose pads are on
  /// server (fetch::Client::server()).
  size_t queued_for(const std::string& server);
  /// Waits until every dispatched task has ended, then stops the recording
  /// thread. Nothing may be dispatched afterwards.
  void finish();

 private:
  struct Task {
    std::string padurl;
    std::string padfile;
    bool turn = false;  // its pad file is held for it already
  };
  struct Fetched {
    Task task;
    fetch::Outcome outcome;
  };

  /// Starts queued tasks while the window, and the tasks ahead of the
  /// recorder, have room. Called with mu_ held; gives the tasks to start
  /// once it is released.
  std::vector<Task> take_startable();
  void start(std::vector<Task> tasks);
  void record_loop();
  /// Reports the task's end, lets the next task of its pad file in, and
  /// counts it done last of all.
  void end(const Task& task, const TaskEnd& end);

  Fetcher& fetcher_;
  Recording& recording_;
  Ended ended_;
  Limits limits_;

  std::mutex mu_;
  std::condition_variable ready_;  // fetched_ grew, or stopping_
  std::condition_variable idle_;   // a task ended
  std::deque<Task> queued_;        // to start, in dispatch order
  size_t in_flight_ = 0;           // fetches started and not yet fetched
  size_t started_ = 0;             // tasks started and not yet ended
  size_t open_ = 0;                // tasks dispatched and not yet ended
  std::unordered_map<std::string, size_t> servers_;  // queued_, by server
  std::deque<Fetched> fetched_;
  bool stopping_ = false;
  // Pad files with a task started, each with the URLs of later tasks for it,
  // which wait until it has ended. Only started tasks hold an entry, so a
  // queued task costs its URL and its pad file name alone. A list, since
  // almost every one stays empty, and an empty deque already holds a block
  // of its own.
  std::unordered_map<std::string, std::list<std::string>> files_;
  std::thread thread_;
};

}  // namespace vellumark::intake
