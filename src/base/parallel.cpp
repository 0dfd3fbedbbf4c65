#include "base/parallel.h"

#include <system_error>
#include <thread>
#include <vector>

namespace vellumark {

void on_threads(unsigned n, const std::function<void(unsigned)>& work) {
  std::vector<std::thread> threads;
  std::vector<unsigned> left;  // what no thread could be started for
  for (unsigned i = 1; i < n; ++i) {
    try {
      threads.emplace_back(work, i);
    } catch (const std::system_error&) {
      left.push_back(i);
    }
  }
  if (n > 0) work(0);
  for (unsigned i : left) work(i);
  for (std::thread& t : threads) t.join();
}

}  // namespace vellumark
