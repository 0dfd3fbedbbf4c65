#include "base/log.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "scoped_env.h"

namespace vellumark {
namespace {

TEST(Log, LineHasLocalStampAndOneNewline) {
  {
    ScopedEnv env{{"TZ", "UTC"}};
    tzset();
    // 2021-05-03 14:07:09 UTC
    const std::time_t t = 1620050829;
    EXPECT_EQ(log_line("Updated x", t), "2021/05/03 14:07:09 Updated x\n");
    EXPECT_EQ(log_line("done\n", t), "2021/05/03 14:07:09 done\n");
    EXPECT_EQ(log_line("", t), "2021/05/03 14:07:09 \n");
    env.set("TZ", "EST5");
    tzset();
    EXPECT_EQ(log_line("x", t), "2021/05/03 09:07:09 x\n");
  }
  tzset();  // the zone the guard gave back
}

TEST(Log, LinesOfThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    Logger logger(fds[1]);
    std::vector<std::thread> writers;
    const std::string body(5000, 'x');
    for (int i = 0; i < 8; ++i) {
      writers.emplace_back([&, i] {
        for (int j = 0; j < 50; ++j) logger.log(std::to_string(i) + body);
      });
    }
    for (auto& w : writers) w.join();
  }
  close(fds[1]);
  reader.join();
  size_t lines = 0, pos = 0;
  while (pos < got.size()) {
    size_t end = got.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = got.substr(pos, end - pos);
    ASSERT_EQ(line.size(), 20 + 1 + 5000u);
    EXPECT_EQ(line.find_first_not_of('x', 21), std::string::npos);
    pos = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 400u);
}

}  // namespace
}  // namespace vellumark
