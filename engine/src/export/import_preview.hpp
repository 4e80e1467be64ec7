#pragma once
// What an import from another desktop application would bring, without changing anything.
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::xfer {

// {source, agents: [{name, title, provider, workspace}], memories, warnings}; runs on the
// blocking pool.
Result<Json> import_preview_body(const core::CorePtr& core, const std::string& source,
                                 const std::optional<std::string>& path);

}  // namespace pellakin::xfer
