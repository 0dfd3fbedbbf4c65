#pragma once
// Running one piece of work on several threads at once.

#include <functional>

namespace vellumark {

/// Calls work(i) for every i below n, each on a thread of its own, the
/// calling thread taking i = 0, and returns once all have returned. A
/// thread that cannot be started leaves its i to the calling thread, after
/// its own. work must not throw.
void on_threads(unsigned n, const std::function<void(unsigned)>& work);

}  // namespace vellumark
