#include "intake/interrupt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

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

std::string Interrupts::name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return "signal " + std::to_string(sig);
}

Interrupts::Interrupts(std::function<void(int)> quiet)
    : quiet_(std::move(quiet)), wake_(::eventfd(0, EFD_CLOEXEC)), thread_([this] { watch(); }) {}

Interrupts::~Interrupts() {
  stop_ = true;
  uint64_t one = 1;
  if (wake_.get() >= 0) (void)!::write(wake_.get(), &one, sizeof one);
  thread_.join();
  // A signal that arrived while the watch was ending is still pending; with
  // no task left it may act now.
  sigset_t set = watched();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int Interrupts::next(int signals) {
  const sigset_t set = watched();
  if (signals < 0 || wake_.get() < 0) {
    // Without descriptors to wait on, wait in short slices and look at the
    // stop request between them.
    const timespec slice = {0, 100 * 1000 * 1000};
    return sigtimedwait(&set, nullptr, &slice);
  }
  pollfd fds[2] = {{signals, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return -1;
  signalfd_siginfo info;
  if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return -1;
  return static_cast<int>(info.ssi_signo);
}

void Interrupts::watch() {
  const sigset_t set = watched();
  Fd signals(::signalfd(-1, &set, SFD_CLOEXEC));
  while (!stop_) {
    int sig = next(signals.get());
    if (sig < 0) continue;  // stopped, the slice ended, or EINTR
    // No index, object or reference write is cut off half way, and no
    // task ends without its line; then die of the signal.
    quiet_(sig);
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
