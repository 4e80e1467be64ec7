#pragma once
// The app's edits of the context settings of runs: compaction windows, keep-warm compaction and
// the single settings (summary restart, plan pause, token caps, cache lifetimes, ...). Each
// edits the record in place only when the whole value is accepted.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "engine/src/chat/context_settings.hpp"

namespace pellakin::runner {

std::optional<std::string> edit_compact_window(chat::ContextSettings& settings, const Json& value);
std::optional<std::string> edit_warm_compact(chat::ContextSettings& settings, const Json& value);
// `key` is one of the seven context keys of a set line.
std::optional<std::string> edit_context_setting(chat::ContextSettings& settings, std::string_view key, const Json& value);

}  // namespace pellakin::runner
