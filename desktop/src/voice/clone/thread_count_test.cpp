#include <gtest/gtest.h>
#include <sched.h>
#include <algorithm>

#include "desktop/src/voice/clone/thread_count.hpp"

namespace pellakin::desktop::voice::clone {
namespace {

TEST(ThreadCount, ProcessorsThisProcessMayUseAtMostFour) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  const unsigned available = static_cast<unsigned>(CPU_COUNT(&set));
  EXPECT_EQ(voice_thread_count(), std::min(available, 4u));
  // One processor allowed: one thread.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(voice_thread_count(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
}

}  // namespace
}  // namespace pellakin::desktop::voice::clone
