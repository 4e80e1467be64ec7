#pragma once
// Tests only: the records of a scripted fake agent's log (one JSON object per line).
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.hpp"

namespace pellakin::testing {

// The value under `key` of every record that has it, in the order they were written.
std::vector<Json> fake_log_values(const std::filesystem::path& log, const std::string& key);

}  // namespace pellakin::testing
