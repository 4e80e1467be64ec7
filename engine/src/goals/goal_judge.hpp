#pragma once
// One-shot reviews by the Claude program without tools, session or edits: the goal verifier's
// judgement and the continuation's yes/no. The prompt goes in on standard input while the
// answer is read; the child's group is killed and reaped on every path.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::goals {

struct JudgeAnswer {
  std::string text;  // the program's `result`
  double cost_usd = 0;
  int64_t tokens = 0;  // input plus output
};

inline constexpr std::chrono::milliseconds kVerifierTimeLimit{90'000};
inline constexpr std::chrono::milliseconds kContinueJudgeTimeLimit{20'000};

// Failures are sentences: the settings' error, the start error, "No stdin", "No stdout",
// "The goal verifier timed out", "verifier unreadable".
rt::Task<Result<JudgeAnswer>> run_claude_judge(std::chrono::milliseconds limit, core::Core& core, std::string prompt);

// The program's whole output read as a judge answer.
Result<JudgeAnswer> read_judge_output(std::string_view output);

// The first brace-delimited span of the text that parses as a JSON object.
std::optional<Json> first_json_object(std::string_view text);

}  // namespace pellakin::goals
