#include "engine/src/computer/call_log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/computer/action_log.hpp"
#include "engine/src/computer/tool_states.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::computer {
namespace {

constexpr std::size_t kDetailMax = 500;

// The shortest plain decimal that reads back as the same number: no exponent, and a whole
// number without a fraction.
std::string plain_decimal(double v) {
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf.data(), end);
}

}  // namespace

void CallMetrics::add(std::string_view name, uint64_t value) {
  std::lock_guard lock(durations_mutex_);
  for (auto& [n, v] : durations_) {
    if (n == name) {
      v = value > UINT64_MAX - v ? UINT64_MAX : v + value;
      return;
    }
  }
  durations_.emplace_back(std::string(name), value);
}

void CallMetrics::add_cost(double cost) {
  std::lock_guard lock(cost_mutex_);
  cost_ = cost_.value_or(0.0) + cost;
}

std::vector<std::pair<std::string, uint64_t>> CallMetrics::durations() const {
  std::lock_guard lock(durations_mutex_);
  return durations_;
}

std::optional<double> CallMetrics::decision_cost() const {
  std::lock_guard lock(cost_mutex_);
  return cost_;
}

void add_job_timings(CallMetrics& metrics, uint64_t queue_ms, const std::vector<StepTiming>& timings) {
  metrics.add("queue", queue_ms);
  for (const auto& t : timings) metrics.add(t.label, static_cast<uint64_t>(std::max<int64_t>(t.ms, 0)));
}

std::string timing_suffix(uint64_t total_ms, const std::vector<std::pair<std::string, uint64_t>>& durations,
                          std::optional<double> decide_cost) {
  std::string out = fmt::format(" ms={{\"total\":{}", total_ms);
  for (const auto& [name, value] : durations) out += fmt::format(",{}:{}", json::write(Json(name)), value);
  if (decide_cost) out += fmt::format(",\"decide_cost\":{}", plain_decimal(*decide_cost));
  out += "}";
  return out;
}

void log_computer_action(core::Core& core, std::string_view agent_id, std::optional<int64_t> task_id,
                         std::string_view klass, std::string_view action, std::string_view target,
                         std::string_view decision, std::string_view detail, CallMetrics& metrics) {
  auto model = with_agent_state(core, agent_id, [](AgentComputerState& s) { return std::exchange(s.idle_before_ms, std::nullopt); });
  if (model) metrics.add("model", *model);
  const uint64_t total = elapsed_ms(metrics.start());
  const std::string suffix = timing_suffix(total, metrics.durations(), metrics.decision_cost());
  const std::size_t suffix_chars = text::char_count(suffix);
  const std::size_t budget = suffix_chars >= kDetailMax ? 0 : kDetailMax - 1 - suffix_chars;
  // Masked whole before cutting, so that a cut never leaves part of a secret or of the mark.
  std::string clipped = detail.empty() ? std::string() : clip_text(rt::redact_secrets(detail), budget);
  ComputerLogEntry entry{std::string(agent_id), task_id, std::string(klass), std::string(action),
                         std::string(target), std::string(decision), clipped + suffix};
  write_computer_log(core, entry);
}

}  // namespace pellakin::computer
