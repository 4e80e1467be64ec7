#pragma once
// After a done run: a compaction of a claude chat whose context filled up past its rule, or, for
// other agents whose owner chose it, a fresh provider session once the chat is 70% full.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/core/result.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::task_run {

struct RunUsage {
  std::optional<int64_t> context_tokens;
  std::optional<int64_t> context_window;
};

struct CompactTokens {
  int64_t n = 0;
};
struct CompactRatio {
  double r = 0;
};
struct CompactRatioOrTokens {
  double r = 0;
  int64_t n = 0;
};
using CompactPolicy = std::variant<CompactTokens, CompactRatio, CompactRatioOrTokens>;

bool should_compact(const CompactPolicy& policy, int64_t tokens, int64_t window);

// `settings` are the wrap-up's.
void compact_after_run(core::Core& core, const agent::Agent& agent, const run::Task& task, const RunUsage& usage,
                       const Result<db::Settings>& settings);

}  // namespace pellakin::task_run
