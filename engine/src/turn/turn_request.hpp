#pragma once
// What the provider turn hands the agent-program launch: the turn request (how this turn runs)
// and the turn input (what it works on).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellakin::turn {

struct TurnRequest {
  std::optional<std::string> effort;
  std::optional<std::string> service_tier;
  std::optional<uint32_t> max_turns;
  std::vector<std::string> extra_dirs;
  // The computer subagent's model and effort.
  std::optional<std::pair<std::string, std::string>> computer_agent;
};

struct TurnInput {
  std::optional<int64_t> channel;  // the channel whose chat the turn belongs to
  std::string prompt;
  std::optional<std::string> folder;  // claude's first "--add-dir", and the sandbox's extra folder
  bool no_update = false;             // a routine run that may end without news
  // The stream-json user line of the turn (its text and images) for claude's standard input;
  // none: a line with the prompt alone.
  std::optional<std::string> user_line;
  bool unattended = false;  // a run nobody watches as it happens
};

}  // namespace pellakin::turn
