#pragma once
// When a folder's change time tells that nothing was made, removed or renamed in it since a look:
// every entry made, removed or renamed in a folder moves its change time, which no program can
// set back, on filesystems that keep this machine's clock. The engine's search for repositories
// and the first process's looks at the hidden names share the rule.
#include <sys/statfs.h>
#include <time.h>

#include <chrono>

namespace pellakin::sandbox_exec {

// Filesystems whose folder change times are this machine's own clock, set on every entry made,
// removed or renamed in the folder, and never by a program: a network filesystem's come from the
// server, and a FUSE or overlay one's from whatever lies below.
bool change_time_kept(const struct statfs& fs);

// A change time within this of a look (a clock's tick, or a coarse filesystem's second) may be
// shared by a change made right after it.
inline constexpr std::chrono::nanoseconds kChangeTimeUnsureWithin = std::chrono::seconds(2);

// Whether `changed` lies more than `unsure_within` before `looked_at` (a time of CLOCK_REALTIME
// taken before the look): a change made after the look then moves the time, as git reads a racily
// clean entry again.
bool changed_well_before(const timespec& changed, const timespec& looked_at,
                         std::chrono::nanoseconds unsure_within = kChangeTimeUnsureWithin);

bool same_time(const timespec& a, const timespec& b);

}  // namespace pellakin::sandbox_exec
