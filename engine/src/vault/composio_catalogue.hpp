#pragma once
// Composio's toolkits and the tools of one toolkit as compact records, each list kept for an
// hour in the data folder's Composio state.
#include <nlohmann/json_fwd.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/vault/composio_state.hpp"

namespace pellakin::vault {

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool valid_composio_slug(std::string_view slug);

std::optional<ComposioToolkit> parse_toolkit_item(const Json& item);
std::optional<ComposioTool> parse_tool_item(const Json& item, std::string_view toolkit);
// "destructive", "update", "read" or "other", from the tool's hint tags.
std::string composio_tool_kind(const std::vector<std::string>& tags);
std::vector<std::string> json_array_texts(const Json& array);

Json toolkit_json(const ComposioToolkit& kit);
Json tool_json(const ComposioTool& tool);
// `wanted` is lower case and not empty.
bool toolkit_matches(const ComposioToolkit& kit, std::string_view wanted);

rt::Task<Result<std::vector<ComposioToolkit>>> fetch_toolkits(std::shared_ptr<core::Core> core, bool refresh);
rt::Task<Result<std::vector<ComposioTool>>> fetch_toolkit_tools(std::shared_ptr<core::Core> core, std::string toolkit,
                                                                 bool refresh);

}  // namespace pellakin::vault
