// Bounded calls for tests of code that must not block on a named pipe: the
// call runs on its own thread, and one that has not returned in time is let
// go by opening the pipes from the other side, so that the test fails
// instead of hanging.
//
//   ASSERT_TRUE(merrow::testing::ReturnsPromptly([&] { st = Restore(); }, {dir + "/users.sql"}));
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace merrow::testing {

// True when `call` returned within `limit`. Otherwise each of `pipes` is
// opened and closed again (a reader or a writer waiting on it goes on, and a
// reader then sees the end) until the call returns, and the answer is false.
inline bool ReturnsPromptly(const std::function<void()>& call, const std::vector<std::string>& pipes,
                            std::chrono::nanoseconds limit = std::chrono::seconds(10)) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(limit) == std::future_status::ready) return true;
  // A writer let go this way may find no reader left: its write should fail
  // with EPIPE rather than end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    for (const std::string& p : pipes) {
      const int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  return false;
}

}  // namespace merrow::testing
