// One call at a time made on a thread of its own: the owner goes on while it runs, its result is kept until the
// owner takes it, calls follow one another on the same thread, and where no thread can start each call is made at
// once with its result kept alike.
#include "platform/side_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/faults.h"

namespace {

using namespace ixo;
using platform::SideCall;
using platform::faults::Call;

class ThreadsRefused {
 public:
  ThreadsRefused() {
    platform::faults::set_hook([](Call call) { return call == Call::Thread ? EAGAIN : 0; });
  }
  ~ThreadsRefused() { platform::faults::set_hook(nullptr); }
  ThreadsRefused(const ThreadsRefused&) = delete;
  ThreadsRefused& operator=(const ThreadsRefused&) = delete;
};

Status result_of(int errnum) { return errnum == 0 ? Status{} : fail(Error::os(errnum)); }

std::string shown(const Status& s) { return s ? "ok" : s.error().to_string(); }

// The call is held until the owner lets it go: until then the owner runs beside it, and nothing comes back.
TEST(SideCall, ACallRunsBesideItsOwnerAndItsResultIsKeptUntilTaken) {
  SideCall side;
  std::atomic<bool> let_go{false};
  std::atomic<bool> returned{false};
  std::thread::id ran_on;
  side.start([&] {
    ran_on = std::this_thread::get_id();
    while (!let_go) std::this_thread::yield();
    returned = true;
    return result_of(ENOSPC);
  });
  EXPECT_TRUE(side.outstanding());
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(side.poll().has_value()) << "a result before the call returned";
  let_go = true;
  while (!returned) std::this_thread::yield();
  // Returned, and kept: the owner takes it whenever it looks, once.
  EXPECT_TRUE(side.outstanding());
  std::optional<Status> result;
  while (!(result = side.poll())) std::this_thread::yield();
  EXPECT_EQ(shown(*result), Error::os(ENOSPC).to_string());
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(side.outstanding());
  EXPECT_FALSE(side.poll().has_value());
}

// Calls one after another, each waited for or looked for, each with its own result; all on one thread of the
// side call's own, or all at once on the owner's where no thread can start.
TEST(SideCall, CallsFollowOneAnotherEachWithItsOwnResult) {
  const int results[] = {0, EIO, 0, ENOSPC, EINTR, 0};
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "no thread can start" : "on the side");
    std::optional<ThreadsRefused> no_threads;
    if (refused) no_threads.emplace();
    SideCall side;
    std::vector<std::thread::id> threads;
    std::atomic<int> running{0};
    int made = 0;
    for (size_t i = 0; i < std::size(results); ++i) {
      const int errnum = results[i];
      side.start([&, errnum] {
        EXPECT_EQ(++running, 1) << "two calls at once";
        threads.push_back(std::this_thread::get_id());
        ++made;
        --running;
        return result_of(errnum);
      });
      // Made at once: done by the time start returns, and still outstanding until its result is taken.
      if (refused) {
        EXPECT_EQ(made, static_cast<int>(i + 1));
      }
      EXPECT_TRUE(side.outstanding());
      std::optional<Status> result;
      if (i % 2 == 0) {
        result = side.wait();
      } else {
        while (!(result = side.poll())) std::this_thread::yield();
      }
      EXPECT_EQ(shown(*result), shown(result_of(errnum))) << i;
      EXPECT_FALSE(side.outstanding());
    }
    ASSERT_EQ(threads.size(), std::size(results));
    for (const std::thread::id id : threads) {
      EXPECT_EQ(id, threads[0]);
      EXPECT_EQ(id == std::this_thread::get_id(), refused);
    }
  }
}

// A call handed over is made even when its owner goes at once: the owner waits for it before what it uses goes.
TEST(SideCall, ACallHandedOverIsMadeBeforeItsOwnerGoes) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> made{0};
    {
      SideCall side;
      side.start([&] {
        ++made;
        return Status{};
      });
    }
    EXPECT_EQ(made, 1) << round;
  }
}

}  // namespace
