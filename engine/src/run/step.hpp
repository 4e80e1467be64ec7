#pragma once
// The step record of a tool message: what the chat shows beside a tool line, stored as compact
// JSON in the message's `step` column.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::run {

struct Step {
  std::string kind;    // "memory", "skill" or "tool"
  std::string name;    // the tool or step name
  std::string status;  // "running", "done", "failed", "cancelled"
  std::optional<int64_t> duration_ms;
  std::optional<std::string> parent_id;

  bool operator==(const Step&) const = default;
};

// {"kind", "name", "status", "durationMs", "parentId"} in that order, absent values as null.
Json step_to_json(const Step& step);
// The compact text stored in `messages.step`.
std::string message_step_json(const Step& step);

// Reads a stored step; members in any order, unknown ones skipped, null for the optional ones;
// also the array of the five values in field order.
Result<Step> step_from_json(const Json& value);
Result<Step> parse_step(std::string_view text);

}  // namespace pellakin::run
