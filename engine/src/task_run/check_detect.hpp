#pragma once
// Which command checks a coding run's work: the agent's configured check (one of its coding
// scripts, or a text of its own), or one found from the project's files; and the engine-wide
// memory of checks that keep failing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/src/agent_record/coding.hpp"

namespace pellakin::task_run {

struct CheckChoice {
  std::string label;    // what messages and the report call it
  std::string command;  // the shell text that runs
  bool from_script = false;
  bool operator==(const CheckChoice&) const = default;
};

// The configured check, when coding is on and `verifyScript` is set.
std::optional<CheckChoice> resolve_check_script(const agent::AgentCoding& coding);

// The configured check, else the first detected candidate that the shell policy allows in the
// folder, labelled "auto: {}". Detection needs `verifyAuto`, shell access "auto" and access
// "edit" or "full". The candidates of a folder whose project files are unchanged are reused.
// `search_path` is the PATH the tools are looked up on.
std::optional<CheckChoice> detect_check_command(const agent::AgentCoding& coding, const std::string& folder,
                                                std::string_view access, std::string_view search_path);

// The candidate commands of a folder, in order, before the shell policy.
std::vector<std::string> check_candidates(const std::string& folder, std::string_view search_path);

// A package.json script that makes a check: not empty, not npm's placeholder test, no watcher
// or server.
bool npm_script_usable(std::string_view script);

// Output over 8,192 bytes keeps its first and last 4,096 bytes (on character boundaries) with
// a note of the bytes left out between them.
std::string cut_check_output(std::string_view output);

// Failing checks by (data folder, working folder made canonical as far as it exists, command).
using CheckFailureKey = std::tuple<std::string, std::string, std::string>;
CheckFailureKey check_failure_key(const std::string& data_dir, const std::string& folder, std::string_view command);

struct CheckFailures {
  uint64_t first = 0;   // signature of the first failure in a row
  uint64_t latest = 0;  // signature of the latest failure
  uint32_t count = 0;   // failures in a row
};
// A pass forgets the key; a failure with its output's signature counts one more.
void record_check_result(const CheckFailureKey& key, bool passed, uint64_t signature);
std::optional<CheckFailures> check_failures_of(const CheckFailureKey& key);

}  // namespace pellakin::task_run
