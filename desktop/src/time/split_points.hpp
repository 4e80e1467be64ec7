#pragma once
// Where a stored interval must be cut: at the next 04:00 local day start, or earlier where a
// named zone changes its UTC offset.
#include <cstdint>

#include "desktop/src/time/timemath.hpp"

namespace pellakin::desktop::time {

// The earliest instant after `t_ms` at which the local day or the zone's offset changes.
int64_t next_split_ms(int64_t t_ms, const time::ZoneSetting& zone);

}  // namespace pellakin::desktop::time
