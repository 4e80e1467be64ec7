#pragma once
// The system-call filters (system_call_filter.hpp) as libseccomp wrote them out when the program
// was built, one for every choice: building one at a start took most of a millisecond of it.
#include <linux/filter.h>

#include <cstdint>
#include <span>

#include "engine/src/sandbox/exec/system_call_filter.hpp"

namespace pellakin::sandbox_exec {

// The architecture they were written for (libseccomp's token for it): on any other they are not
// used.
extern const std::uint32_t kBuiltFiltersArch;
// The program for `choice`.
std::span<const sock_filter> built_filter(const FilterChoice& choice);

}  // namespace pellakin::sandbox_exec
