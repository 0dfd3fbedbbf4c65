#include "intake/scheduler.h"

#include <utility>

#include "fetch/fetch.h"
#include "fetch/url.h"

namespace vellumark::intake {

Scheduler::Scheduler(Fetcher& fetcher, Recording& recording, Ended ended, Limits limits)
    : fetcher_(fetcher), recording_(recording), ended_(std::move(ended)), limits_(limits) {
  if (limits_.window == 0) limits_.window = 1;
  if (limits_.batch_limit == 0) limits_.batch_limit = 1;
  if (limits_.ahead == 0) limits_.ahead = 1;
  thread_ = std::thread([this] { record_loop(); });
}

Scheduler::~Scheduler() {
  if (thread_.joinable()) finish();
}

void Scheduler::dispatch(std::string padurl) {
  std::string padfile = fetch::pad_file_name(padurl);
  std::string server = fetch::Client::server(padurl);
  std::vector<Task> now;
  {
    std::lock_guard<std::mutex> hold(mu_);
    ++open_;
    ++servers_[server];
    queued_.push_back(Task{std::move(padurl), std::move(padfile)});
    now = take_startable();
  }
  start(std::move(now));
}

size_t Scheduler::queued_for(const std::string& server) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = servers_.find(server);
  return it == servers_.end() ? 0 : it->second;
}

std::vector<Scheduler::Task> Scheduler::take_startable() {
  std::vector<Task> out;
  while (in_flight_ < limits_.window && started_ < limits_.ahead && !queued_.empty()) {
    Task t = std::move(queued_.front());
    queued_.pop_front();
    if (!t.turn) {
      auto [it, fresh] = files_.try_emplace(t.padfile);
      if (!fresh) {
        // Its pad file has a task going on: it waits for that one's end.
        it->second.push_back(std::move(t.padurl));
        continue;
      }
    }
    if (auto queued = servers_.find(fetch::Client::server(t.padurl)); queued != servers_.end() && --queued->second == 0)
      servers_.erase(queued);
    out.push_back(std::move(t));
    ++in_flight_;
    ++started_;
  }
  return out;
}

void Scheduler::start(std::vector<Task> tasks) {
  for (Task& t : tasks) {
    const std::string padurl = t.padurl, padfile = t.padfile;
    fetcher_.start(padurl, padfile, [this, task = std::move(t)](fetch::Outcome o) mutable {
      std::vector<Task> next;
      {
        std::lock_guard<std::mutex> hold(mu_);
        --in_flight_;
        fetched_.push_back(Fetched{std::move(task), std::move(o)});
        next = take_startable();
        // Under the lock: once it is released, this task may end and the
        // scheduler be gone before a notification made after it.
        ready_.notify_one();
      }
      // Only a task still open is started here, so the scheduler stays.
      start(std::move(next));
    });
  }
}

void Scheduler::finish() {
  {
    std::unique_lock<std::mutex> hold(mu_);
    idle_.wait(hold, [&] { return open_ == 0; });
    stopping_ = true;
  }
  ready_.notify_all();
  thread_.join();
}

// Ends the fetched tasks batch by batch. A batch is every pad fetched and
// waiting, up to batch_limit: after the first one arrives the loop waits up to
// gather_window for more while fetches are still going on, so that a server
// that answers slowly still gives batches of many pads. A pad's end is
// reported once its batch is recorded.
void Scheduler::record_loop() {
  using Kind = TaskEnd::Kind;
  for (;;) {
    std::vector<Fetched> batch;
    {
      std::unique_lock<std::mutex> hold(mu_);
      ready_.wait(hold, [&] { return stopping_ || !fetched_.empty(); });
      if (fetched_.empty()) return;
      ready_.wait_for(hold, limits_.gather_window, [&] {
        // No fetch going on: nothing more comes before this batch is recorded.
        return fetched_.size() >= limits_.batch_limit || in_flight_ == 0;
      });
      while (!fetched_.empty() && batch.size() < limits_.batch_limit) {
        batch.push_back(std::move(fetched_.front()));
        fetched_.pop_front();
      }
    }
    std::vector<record::Recorder::Pad> pads;
    for (const Fetched& f : batch) {
      if (f.outcome.kind == fetch::Outcome::Kind::written) pads.push_back({f.task.padfile, f.task.padurl});
    }
    std::vector<record::Recorder::Outcome> recorded;
    if (!pads.empty()) recorded = recording_.record(pads);
    size_t next = 0;
    for (Fetched& f : batch) {
      TaskEnd e{Kind::unchanged, f.task.padurl, f.task.padfile, std::move(f.outcome.cause)};
      switch (f.outcome.kind) {
        case fetch::Outcome::Kind::written:
          e = next < recorded.size() ? recorded[next].end : TaskEnd{Kind::commit_failed, f.task.padurl, f.task.padfile,
                                                                    Failure("not recorded")};
          ++next;
          break;
        case fetch::Outcome::Kind::removed:
          e.kind = Kind::removed;
          break;
        case fetch::Outcome::Kind::fetch_failed:
          e.kind = Kind::fetch_failed;
          break;
        case fetch::Outcome::Kind::write_failed:
          e.kind = Kind::write_failed;
          break;
      }
      end(f.task, e);
    }
  }
}

void Scheduler::end(const Task& task, const TaskEnd& e) {
  ended_(e);
  std::vector<Task> now;
  {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = files_.find(task.padfile);
    if (it != files_.end() && it->second.empty()) {
      files_.erase(it);
    } else if (it != files_.end()) {
      // The pad file passes to its next task, which waits for the window.
      queued_.push_back(Task{std::move(it->second.front()), task.padfile, true});
      it->second.pop_front();
    }
    --started_;
    now = take_startable();
    --open_;
  }
  idle_.notify_all();
  start(std::move(now));
}

}  // namespace vellumark::intake
