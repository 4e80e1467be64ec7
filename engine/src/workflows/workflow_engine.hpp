#pragma once
// Starting a run of a saved workflow and walking its graph: one step per executed node, in
// bursts that end where a node has to wait for outside work (a task, an approval, a delay, a
// model judge), at a failure or at the run's end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/workflows/workflow_records.hpp"

namespace pellakin::workflows {

inline constexpr int64_t kActiveRunsPerWorkflow = 3;
inline constexpr int64_t kStepsPerRun = 100;
inline constexpr std::size_t kRunInputBytes = 262'144;
inline constexpr std::size_t kTemplateBytes = 65'536;
inline constexpr std::size_t kChannelMessageBytes = 32'768;
inline constexpr int64_t kDelayMinuteMs = 60'000;
inline constexpr std::size_t kRegexCompiledBytes = 1'048'576;

// The run as inserted (status "running"), after its first burst was driven; or why none started.
// The origin decides whether the input is fenced as untrusted data in agent prompts.
Result<WorkflowRun> start_workflow_run(core::Core& core, int64_t workflow_id, const std::optional<std::string>& input,
                                       RunOrigin origin = RunOrigin::hand);
// One burst from `node` (none completes the run), synchronously on the caller's thread.
void drive_workflow_run(core::Core& core, int64_t run_id, std::optional<std::string> node);

// Fills {{input}}, {{prev}} and {{steps.<node>}}; cut to 65,536 bytes and redacted. With
// `fence_input`, a value that is the run's input arrives inside an untrusted-data block. The
// keys it filled, in order, go to `keys` when given.
std::string expand_workflow_template(sqlite::Database& db, const RunGraph& graph, std::string_view tmpl,
                                     bool fence_input = false, std::vector<std::string>* keys = nullptr);

// Whether the regular expression finds a match in the text; "Invalid regex" when it does not
// compile within its size limit.
Result<bool> condition_regex_matches(std::string_view pattern, std::string_view text);

}  // namespace pellakin::workflows
