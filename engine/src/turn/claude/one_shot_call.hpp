#pragma once
// One yes/no question put to the Claude program without tools or a session: the prompt on its
// standard input, the answer held to a JSON schema, the usage it reports.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::turn {

struct OneShotCall {
  std::string program;  // the Claude program, a name or a path
  std::string prompt;
  std::optional<std::string> model, effort;
  std::string work_dir;
  bool no_telemetry = false;
  std::chrono::milliseconds time_limit{180'000};
};

struct OneShotUsage {
  std::optional<std::string> model;
  int64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_write_tokens = 0,
          cache_write_1h_tokens = 0;
  double cost_usd = 0;
};

struct OneShotAnswer {
  bool yes = false;
  std::optional<OneShotUsage> usage;
};

// "yes" or "no", or the sentence that says why there is none.
Result<OneShotAnswer> one_shot_cli_call(const OneShotCall& call);
// The reply text of the program as the call reads it.
Result<OneShotAnswer> read_one_shot_reply(std::string_view out);

}  // namespace pellakin::turn
