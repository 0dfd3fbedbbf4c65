#include "intake/interrupt.h"

#include <cerrno>
#include <ctime>

namespace vellumark::intake {

namespace {

sigset_t watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void Interrupts::block() {
  sigset_t set = watched();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Interrupts::Interrupts(std::mutex& commitmu) : commitmu_(commitmu), thread_([this] { watch(); }) {}

Interrupts::~Interrupts() {
  stop_ = true;
  thread_.join();
  // A signal that arrived while the watch was ending is still pending; with
  // no task left it may act now.
  sigset_t set = watched();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void Interrupts::watch() {
  const sigset_t set = watched();
  // sigwait cannot be woken for the stop request, so wait in short slices.
  const timespec slice = {0, 100 * 1000 * 1000};
  while (!stop_) {
    int sig = sigtimedwait(&set, nullptr, &slice);
    if (sig < 0) continue;  // EAGAIN (the slice ended) or EINTR
    // Hold the lock so that no index, object or reference write is cut off
    // half way, then die of the signal; the lock is never given back.
    commitmu_.lock();
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    // Not reached: the default action of these signals ends the process.
  }
}

}  // namespace vellumark::intake
