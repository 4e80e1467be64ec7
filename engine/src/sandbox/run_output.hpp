#pragma once
// The fingerprint the run-end checks compare failed outputs by: it ignores changed numbers.
#include <cstdint>
#include <string_view>

namespace pellakin::sandbox {

// Every run of ASCII digits counts as one "#", so outputs that differ only in their numbers
// (durations, counts) compare equal.
uint64_t output_fingerprint(std::string_view text);

}  // namespace pellakin::sandbox
