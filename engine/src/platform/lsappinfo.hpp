#pragma once
// The app in front as `lsappinfo` tells it: the fallback of the desktop layer when the window
// system itself gives no answer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/platform/mac_system.hpp"

namespace pellakin::platform {

inline constexpr const char* kLsappinfoPath = "/usr/bin/lsappinfo";

// The program's whole output when it ends well within 1 s; none otherwise (it is killed).
std::optional<std::string> run_lsappinfo(const std::string& program, const std::vector<std::string>& args);
// "front", then "info -only name -only bundleid -only pid" of its answer.
Result<FrontApp> front_app_lsappinfo(const std::string& program);
// The name, bundle id and process id of an "info" answer.
Result<FrontApp> parse_lsappinfo_info(std::string_view output);

}  // namespace pellakin::platform
