#pragma once
// Saving a workflow: the whole graph checked in a fixed order, then stored as a new version.
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/workflows/workflow_graph.hpp"

namespace pellakin::workflows {

inline constexpr std::size_t kNodeTextBytes = 32'768;
inline constexpr int64_t kVersionsKept = 20;

struct WorkflowSave {
  std::optional<int64_t> id;
  std::string name;
  bool enabled = false;
  Json nodes;
  Json edges;
};

// The saved workflow (announced), or the one sentence of the first check that fails; nothing
// is stored then.
Result<Workflow> check_and_save_workflow(core::Core& core, const WorkflowSave& save);

// The checks of a condition in mode "model".
Status check_model_condition(const Json& config, sqlite::Database& db);

bool model_name_chars_ok(std::string_view text);

}  // namespace pellakin::workflows
