#pragma once
// The two forms of the owner's context choice: the record saved under "connector.context" and
// the "context" member of the runner's status lines.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "engine/src/chat/context_settings.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::approvals {

using chat::ContextSettings;

// The saved form (keys in field order).
Json context_choice_saved_form(const ContextSettings& settings);
// Writes the saved form; the one error text is "The choice could not be saved.".
std::optional<std::string> save_context_choice(core::Core& core, const ContextSettings& settings);
// The report form; written with json::write_sorted.
Json context_choice_report(const ContextSettings& settings);

}  // namespace pellakin::approvals
