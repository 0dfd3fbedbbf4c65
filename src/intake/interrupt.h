#pragma once

#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/fd.h"

namespace vellumark::intake {

/// Makes SIGINT, SIGTERM and SIGHUP wait for the repository to be quiet.
///
/// Lifecycle: block() on the main thread before any other thread starts, so
/// every thread inherits the mask; then construct an Interrupts with the
/// commit lock. When one of the signals arrives, its thread takes the lock,
/// waiting for the task that holds it to finish its step, and then ends the
/// process as the signal would have. Destroying the Interrupts stops the
/// watch and lets the signals act at once again.
class Interrupts {
 public:
  /// Blocks the watched signals in the calling thread (and its future threads).
  static void block();

  explicit Interrupts(std::mutex& commitmu);
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

 private:
  void watch();
  /// Waits for a watched signal on signals (a signalfd, or -1) and gives its
  /// number, or -1 when the wait ended without one.
  int next(int signals);

  std::mutex& commitmu_;
  std::atomic<bool> stop_{false};
  Fd wake_;  // an eventfd written to stop the watch at once
  std::thread thread_;
};

}  // namespace vellumark::intake
