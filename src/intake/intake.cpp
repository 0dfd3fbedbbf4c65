#include "intake/intake.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fetch/fetch.h"
#include "intake/interrupt.h"
#include "intake/scheduler.h"
#include "record/maintenance.h"

namespace vellumark::intake {
namespace {

/// The process's HTTP client, writing into the working tree's top directory.
class ClientFetcher : public Fetcher {
 public:
  ClientFetcher(std::string top, fetch::Settings settings) : top_(std::move(top)), client_(std::move(settings)) {}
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

void run(Worktree& tree, Logger& log, int fd, const Options& options) {
  Interrupts::block();
  record::Recorder recorder(tree);
  RecorderRecording recording(recorder);
  // A server's wait is announced with the number of its pads that wait:
  // those in the client, and those the scheduler has not handed to it yet.
  std::atomic<Scheduler*> scheduler{nullptr};
  fetch::Settings settings;
  settings.wait_limit = options.wait_limit;
  settings.waiting = [&log, &scheduler](const std::string& server, HostWait wait) {
    if (Scheduler* s = scheduler.load()) wait.pads += s->queued_for(server);
    log.log(lines::waiting(wait));
  };
  // The client's thread ends before the recorder goes: every fetch has ended
  // once the scheduler has finished.
  ClientFetcher fetcher(tree.top, std::move(settings));
  Interrupts interrupts(recorder.commitmu());
  {
    Scheduler tasks(fetcher, recording, [&log](const TaskEnd& end) { log.log(line(end)); });
    scheduler = &tasks;
    LineReader reader(fd);
    std::string padurl;
    while (reader.next(padurl) == LineReader::Next::line) tasks.dispatch(padurl);
    tasks.finish();
    scheduler = nullptr;
  }
  // The run's batch packs become one, before git's maintenance counts them.
  {
    std::lock_guard<std::mutex> hold(recorder.commitmu());
    (void)recorder.end_run();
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
