#pragma once
// How much of the computer the coding wall gives a connector agent's run: the one name for it
// that the wall's verdict, the sandbox's decision and the launch share.
#include <cstdint>

namespace pellakin::sandbox {

// The numbers are the verdict's own.
enum class WallMode : uint8_t {
  base_wall = 0,      // the work folder, under the sandbox profile
  coding_wall = 1,    // the work folder, under the agent program's own sandbox settings
  open_computer = 4,  // the home folder, under the broad profile
  full_computer = 5,  // the whole computer, under the broad profile with full access
};

// What the coding wall makes of an agent's run: free (no wall), refused, or walled in one of the
// modes above. The numbers are the verdict's own.
enum class WallOutcome : uint8_t { free = 0, refused = 1, walled = 2 };

// The home folder or more: the broad profile and the machine's tools.
constexpr bool opens_computer(WallMode mode) {
  return mode == WallMode::open_computer || mode == WallMode::full_computer;
}

}  // namespace pellakin::sandbox
