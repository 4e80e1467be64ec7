#pragma once
// The shared clock: the wall clock and the user's current time zone. Shared by reference
// between the tracker, the command handlers and the daily sync; readers copy the zone once per
// operation so that one report uses one zone throughout.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/time/timemath.hpp"

namespace pellakin::desktop::time {

class SystemClock {
 public:
  int64_t now_ms() const;
  time::ZoneSetting zone() const;
  int32_t offset_minutes(int64_t instant_ms) const;
  uint32_t local_day(int64_t instant_ms) const;
  uint32_t today() const;

  // Stores the zone; answers whether the setting changed.
  bool set_zone(const time::ZoneSetting& zone);
  // Tests read their own wall clock; none goes back to the system's.
  void set_wall_source(std::function<int64_t()> source);
  // Milliseconds on a clock that counts a sleep but no setting of the wall clock (the boot
  // time); only the difference of two readings means anything.
  int64_t real_ms() const;
  // Tests read their own; none goes back to the system's.
  void set_real_source(std::function<int64_t()> source);
  // The zone the machine is in now, none when unknown; tests give their own, none goes back to the
  // system's.
  std::optional<time::ZoneSetting> machine_zone() const;
  void set_machine_zone_source(std::function<std::optional<time::ZoneSetting>()> source);

 private:
  mutable std::mutex mutex_;  // guards zone_ and the sources, held for one copy or one assignment
  time::ZoneSetting zone_ = time::ZoneSetting::fixed(0);
  std::function<int64_t()> wall_;
  std::function<int64_t()> real_;
  std::function<std::optional<time::ZoneSetting>()> machine_zone_;
};

// A copy of the clock's zone.
time::ZoneSetting clock_zone_snapshot(const SystemClock& clock);
// The local day of an instant with one zone snapshot.
uint32_t local_day_of(const SystemClock& clock, int64_t instant_ms);

// The system's zone name: TZ when it names a known zone, else the zone /etc/localtime points at.
std::optional<std::string> system_zone_name();
// Takes the machine's zone when its name is known; an unknown name leaves the setting. Answers
// whether the setting changed.
bool refresh_clock_zone(SystemClock& clock);
// A clock at UTC+0, refreshed once from the system's zone.
std::shared_ptr<SystemClock> system_clock_new();

}  // namespace pellakin::desktop::time
