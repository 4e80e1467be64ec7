#pragma once
// The records the service hands over in its answers (agents, runs, sign-in asks, brain jobs) and
// the connector's own steer notes, read by one set of rules: an object with unknown keys skipped
// or the array of the values in declared order, null as absence, strict value types, and the
// reader's messages ("missing field `id`", "invalid type: null, expected a sequence", ...).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::connector {

struct RemoteMcp {
  std::optional<std::string> name;
  std::optional<std::string> url;
  bool operator==(const RemoteMcp&) const = default;
};

// Fields in declared order (the array form's order).
struct RemoteAgent {
  std::string id;
  int64_t revision = 0;
  bool deleted = false;
  std::optional<std::string> name;
  std::optional<std::string> instructions;
  std::optional<std::string> engine;
  std::optional<std::string> model;
  std::optional<std::string> access;
  std::optional<Json> kind;
  std::optional<std::string> repo;
  std::optional<RemoteMcp> mcp;
  std::optional<std::string> token;
  std::optional<Json> claude_effort;
  std::optional<Json> codex_model;
  std::optional<Json> codex_effort;
  std::optional<Json> coding_mode;
};

struct RemoteRun {
  std::string id;
  std::string agent_id;
  std::string prompt;
  int64_t attempt = 1;
  std::optional<Json> background;
  std::optional<Json> effort;
  std::optional<Json> dev_folder_id;
  std::optional<Json> new_thread;
  std::optional<Json> no_secrets;
  std::optional<Json> effort_fixed;
  std::optional<Json> task_id;
  std::optional<Json> task_title;
  std::optional<std::string> run_token;
  std::optional<Json> computer_use;
  std::optional<Json> code;
  std::optional<Json> learn;
};

struct LoginAsk {
  std::string id;
  std::string action;
  std::optional<std::string> code;
  bool operator==(const LoginAsk&) const = default;
};

struct Job {
  std::string id;
  std::string tier;
  std::string system;
  std::string prompt;
  bool json = false;
  uint64_t timeout_ms = 0;
  bool operator==(const Job&) const = default;
};

struct SteerHandled {
  std::string id;
  bool delivered = false;
  int64_t at = 0;
  bool operator==(const SteerHandled&) const = default;
};

struct SteerAck {
  std::string id;
  bool delivered = false;
  bool operator==(const SteerAck&) const = default;
};

Result<std::vector<RemoteAgent>> read_remote_agents(const Json& value);
Result<std::vector<RemoteRun>> read_remote_runs(const Json& value);
// Nothing for null.
Result<std::optional<LoginAsk>> read_login_ask(const Json& value);
// The "jobs" list of the jobs call's answer.
Result<std::vector<Job>> read_jobs(const Json& answer);

// The settings texts of the two steer lists: compact arrays, keys in declared order. A text that
// cannot be read gives "{} at line {} column {}" or the record's message.
Result<std::vector<SteerHandled>> read_steers_handled(std::string_view text);
std::string write_steers_handled(const std::vector<SteerHandled>& list);
Result<std::vector<SteerAck>> read_steer_acks(std::string_view text);
std::string write_steer_acks(const std::vector<SteerAck>& list);

// The array form's length rule: at most `fields` values, and at least the `required` leading ones
// ("invalid length {n}, expected fewer elements in array" / "... expected struct {name} with
// {fields} elements"). Nothing for an object or a fitting array.
std::optional<std::string> array_form_length_error(const Json& value, std::string_view name, std::size_t fields,
                                                   std::size_t required);

// A switch is on only for the JSON value true; a count is a non-negative integer, else 0.
bool switch_on(const std::optional<Json>& value);
uint64_t count_of(const std::optional<Json>& value);

}  // namespace pellakin::connector
