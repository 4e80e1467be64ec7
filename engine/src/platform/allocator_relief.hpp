#pragma once
// Handing the allocator's free pages back to the system (macOS: malloc_zone_pressure_relief
// over all zones with a goal of 0). Blocking; call it from the blocking pool.
namespace pellakin::platform {

void release_free_memory();

}  // namespace pellakin::platform
