#include "desktop/src/time/zone_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace pellakin::desktop::time {
namespace {

// Sets TZ for one test and puts the old value back.
class TzScope {
 public:
  explicit TzScope(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", value, 1);
  }
  ~TzScope() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
  }

 private:
  std::optional<std::string> old_;
};

TEST(SystemClockZone, TakesAKnownSystemZone) {
  const auto ny = time::named_zone("America/New_York");
  ASSERT_TRUE(ny);
  for (const char* tz : {"America/New_York", ":America/New_York"}) {
    TzScope scope(tz);
    auto clock = system_clock_new();
    EXPECT_EQ(clock_zone_snapshot(*clock), *ny) << tz;
    EXPECT_FALSE(refresh_clock_zone(*clock));  // unchanged
    // The offset of the instant itself, daylight saving included.
    EXPECT_EQ(local_day_of(*clock, 1710057600000), 20240310u);
    EXPECT_EQ(local_day_of(*clock, 1710057600000 - 1), 20240309u);
    EXPECT_EQ(clock->offset_minutes(1719835200000), -240);
  }
  TzScope scope("Europe/Paris");
  auto clock = system_clock_new();
  ASSERT_TRUE(clock->set_zone(*ny));
  EXPECT_TRUE(refresh_clock_zone(*clock));
  EXPECT_EQ(clock_zone_snapshot(*clock), *time::named_zone("Europe/Paris"));
}

TEST(SystemClockZone, ACopyIsTheOldOrTheNewSetting) {
  SystemClock clock;
  const time::ZoneSetting a = time::ZoneSetting::fixed(-600);
  const time::ZoneSetting b = *time::named_zone("Asia/Kathmandu");
  clock.set_zone(a);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) clock.set_zone(i % 2 ? a : b);
    done = true;
  });
  int mixed = 0;
  while (!done) {
    const time::ZoneSetting z = clock_zone_snapshot(clock);
    if (!(z == a || z == b)) ++mixed;
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace pellakin::desktop::time
