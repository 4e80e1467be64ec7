#pragma once
// One call of the claude program that prints a single JSON answer: the prompt on its standard
// input, a time limit for the whole exchange, the child entered in the engine's process table
// under "<label>:<uuid>" while it runs. Background jobs (the conversation summary) use it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::turn {

struct CliCall {
  std::vector<std::string> args;
  std::chrono::milliseconds time_limit{120'000};
  std::string prompt;
  std::string label;
  std::size_t output_cap = 1'048'576;
  // The program to run; the configured claude program when empty.
  std::string program;
};

struct CliAnswer {
  std::optional<int64_t> context_tokens;
  int64_t input_tokens = 0, cache_read_tokens = 0, cache_write_5m_tokens = 0, cache_write_1h_tokens = 0,
          output_tokens = 0;
  bool cold_start = false;
  std::string text;
};

// The child's standard output (lossy UTF-8), or "the <label> call timed out", or why it could
// not run. The child's group is killed at the end in every case.
rt::Task<Result<std::string>> run_cli_with_timeout(core::CorePtr core, CliCall call);
// The answer read from that output (its "result" and the usage of its result event).
Result<CliAnswer> read_cli_answer(std::string_view output);
rt::Task<Result<CliAnswer>> claude_json_call(core::CorePtr core, CliCall call);

}  // namespace pellakin::turn
