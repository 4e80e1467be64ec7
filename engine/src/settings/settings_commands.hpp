#pragma once
// The commands that read and change the engine settings record: get_settings and set_settings.
// set_settings takes one argument per setting of the settings table (db/settings.hpp).
#include <span>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::settings {

// The arguments of set_settings, in the order they are checked. `browser` is required; every
// other one left absent (or sent as null) leaves its setting as it is.
std::span<const dispatch::ArgSpec> set_settings_args();
// Their names.
extern const std::vector<std::string_view> kSetSettingsParams;

// Checks the given values in the order of the arguments (the first failure is the answer and
// nothing is stored), merges them into the stored record under the database lock, saves it
// whole, then brings the running engine in line (trace flag, keep-awake, assistant, stop hotkey).
Result<db::Settings> apply_settings(const core::CorePtr& core, const dispatch::Args& patch);

Result<dispatch::BlockingJob> get_settings_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
Result<dispatch::BlockingJob> set_settings_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::settings
