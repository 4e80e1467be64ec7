#include "engine/src/sandbox/exec/change_times.hpp"

namespace pellakin::sandbox_exec {

bool change_time_kept(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // f2fs
      return true;
    default: return false;
  }
}

bool changed_well_before(const timespec& changed, const timespec& looked_at, std::chrono::nanoseconds unsure_within) {
  using namespace std::chrono;
  const auto at = [](const timespec& t) { return seconds(t.tv_sec) + nanoseconds(t.tv_nsec); };
  return at(changed) + unsure_within < at(looked_at);
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace pellakin::sandbox_exec
