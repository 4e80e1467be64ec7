#include "desktop/src/time/zone_clock.hpp"

#include <date/tz.h>

#include <cstdlib>
#include <ctime>

namespace pellakin::desktop::time {

int64_t SystemClock::now_ms() const {
  std::function<int64_t()> wall;
  {
    std::lock_guard lock(mutex_);
    wall = wall_;
  }
  return wall ? wall() : time::epoch_ms_now();
}

// test seam
void SystemClock::set_wall_source(std::function<int64_t()> source) {
  std::lock_guard lock(mutex_);
  wall_ = std::move(source);
}

int64_t SystemClock::real_ms() const {
  std::function<int64_t()> real;
  {
    std::lock_guard lock(mutex_);
    real = real_;
  }
  if (real) return real();
  timespec now{};
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// test seam
void SystemClock::set_real_source(std::function<int64_t()> source) {
  std::lock_guard lock(mutex_);
  real_ = std::move(source);
}

time::ZoneSetting SystemClock::zone() const {
  std::lock_guard lock(mutex_);
  time::ZoneSetting z = zone_;
  if (z.tag == time::ZoneSetting::Tag::named) z.minutes = 0;
  return z;
}

int32_t SystemClock::offset_minutes(int64_t instant_ms) const { return time::zone_offset_minutes(zone(), instant_ms); }

uint32_t SystemClock::local_day(int64_t instant_ms) const { return local_day_of(*this, instant_ms); }

uint32_t SystemClock::today() const { return local_day(now_ms()); }

bool SystemClock::set_zone(const time::ZoneSetting& zone) {
  std::lock_guard lock(mutex_);
  if (zone_ == zone) return false;
  zone_ = zone;
  return true;
}

time::ZoneSetting clock_zone_snapshot(const SystemClock& clock) { return clock.zone(); }

uint32_t local_day_of(const SystemClock& clock, int64_t instant_ms) {
  return time::local_day_in_zone(clock_zone_snapshot(clock), instant_ms);
}

std::optional<std::string> system_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    if (time::named_zone(name)) return name;
  }
  try {
    if (const date::time_zone* current = date::current_zone()) return std::string(current->name());
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<time::ZoneSetting> SystemClock::machine_zone() const {
  std::function<std::optional<time::ZoneSetting>()> source;
  {
    std::lock_guard lock(mutex_);
    source = machine_zone_;
  }
  if (source) return source();
  auto name = system_zone_name();
  if (!name) return std::nullopt;
  return time::named_zone(*name);
}

// test seam
void SystemClock::set_machine_zone_source(std::function<std::optional<time::ZoneSetting>()> source) {
  std::lock_guard lock(mutex_);
  machine_zone_ = std::move(source);
}

bool refresh_clock_zone(SystemClock& clock) {
  auto zone = clock.machine_zone();
  if (!zone) return false;
  return clock.set_zone(*zone);
}

std::shared_ptr<SystemClock> system_clock_new() {
  auto clock = std::make_shared<SystemClock>();
  refresh_clock_zone(*clock);
  return clock;
}

}  // namespace pellakin::desktop::time
