// Fuzzes the readers of agent programs' output lines (claude stream-json, codex --json). The
// first byte picks the program; the rest is one line. What a line yields keeps the bounds the
// callers rely on.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "base/text/utf8.hpp"
#include "engine/src/turn/stream/line_record.hpp"
#include "fuzz/fuzz_check.hpp"

using namespace pellakin;
using namespace pellakin::turn;
using pellakin::fuzzing::fuzz_check;

PELLAKIN_FUZZ_TARGET(agent_lines) {
  if (size == 0) return 0;
  bool codex = data[0] & 1;
  std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  ParsedLine parsed = parse_cli_line(codex, line);
  fuzz_check(parsed.rate_windows.size() <= max_rate_windows);
  for (const auto& w : parsed.rate_windows) {
    fuzz_check(!w.name.empty() && w.name.size() <= 40);
    if (w.utilization) fuzz_check(*w.utilization >= 0 && *w.utilization <= 100);
  }
  if (parsed.usage) fuzz_check(parsed.usage->cache_write_1h_tokens <= parsed.usage->cache_write_tokens);
  for (const auto& activity : parsed.tool_activity) {
    if (const auto* run = std::get_if<CommandRun>(&activity)) fuzz_check(run->command.size() <= 8192);
    if (const auto* out = std::get_if<ToolOutput>(&activity)) fuzz_check(out->output.size() <= 8192);
  }
  for (const auto& event : parsed.subagent_events) {
    if (const auto* started = std::get_if<AgentStarted>(&event)) {
      fuzz_check(started->description.find('\n') == std::string::npos);
    }
  }
  if (parsed.todos) {
    for (const auto& todo : *parsed.todos) {
      fuzz_check(todo.state == "pending" || todo.state == "active" || todo.state == "done");
    }
  }
  return 0;
}
