#include "engine/src/computer/action_log.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/json/json.hpp"
#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/redact.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::computer {
namespace {

constexpr std::size_t max_run_steps = 500;

// The detail split at the first timing suffix: the text before " ms=" and the suffix itself.
struct SplitDetail {
  std::string_view text;
  std::string_view suffix;  // " ms={...}" or empty
};

SplitDetail split_timing(std::string_view detail) {
  auto at = detail.find(" ms={");
  if (at == std::string_view::npos) return {detail, {}};
  return {detail.substr(0, at), detail.substr(at)};
}

std::optional<uint64_t> non_negative(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  auto n = it->get<int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<uint64_t>(n);
}

std::string timing_line(std::string_view suffix) {
  if (suffix.empty()) return {};
  auto value = json::parse(suffix.substr(4));  // from the "{"
  if (!value || !value->is_object()) return {};
  auto total = non_negative(*value, "total");
  if (!total) return {};
  if (auto model = non_negative(*value, "model")) return fmt::format("tool {} ms, model {} ms", *total, *model);
  return fmt::format("tool {} ms", *total);
}

bool is_typing(std::string_view action) { return action == "type" || action == "set_value"; }

// "12 chars" when the detail text starts with a count of characters, else nothing: typed text
// itself is never kept.
std::string typed_count(std::string_view text) {
  std::string_view word = text.substr(0, text.find(' '));
  if (word.empty()) return {};
  for (char c : word) {
    if (c < '0' || c > '9') return {};
  }
  std::string kept = fmt::format("{} chars", word);
  if (!text.starts_with(kept)) return {};
  return kept;
}

}  // namespace

std::string clip_text(std::string_view text, std::size_t n) {
  std::string spaced = text::replace_controls(text, " ");
  std::string_view trimmed = text::trim(spaced);
  if (text::char_count(trimmed) <= n) return std::string(trimmed);
  std::string cut(text::first_chars(trimmed, n));
  cut += "…";
  return cut;
}

std::string printable_prefix(std::string_view text, std::size_t n) {
  std::string kept = text::replace_controls(text, "");
  return std::string(text::trim(text::first_chars(kept, n)));
}

std::string join_nonempty(std::string_view first, std::string_view second) {
  if (!first.empty() && !second.empty()) return fmt::format("{}; {}", first, second);
  return std::string(first.empty() ? second : first);
}

sqlite::Result<void> store_computer_log_row(sqlite::Database& db, const ComputerLogEntry& e, int64_t now_ms) {
  // The timing suffix stays whole (its leading blank too): the run steps read it back.
  auto [text, suffix] = split_timing(e.detail);
  std::string body(text);
  // Only the count survives typing; the typed characters never reach the table.
  if (is_typing(e.action)) body = typed_count(text);
  const std::size_t suffix_chars = text::char_count(suffix);
  // Masked before cutting, so that a secret cut in two is still found whole.
  std::string target = clip_text(rt::redact_secrets(e.target), 200);
  std::string detail = body.empty() ? std::string()
                                    : clip_text(rt::redact_secrets(body), suffix_chars >= 500 ? 0 : 500 - suffix_chars);
  detail += suffix;
  auto inserted = db.execute(
      "INSERT INTO computer_log (ts, agent_id, task_id, class, action, target, decision, detail) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      now_ms, e.agent_id, e.task_id, e.klass, e.action, target, e.decision, detail);
  if (!inserted) return std::unexpected(inserted.error());
  auto trimmed = db.execute(
      "DELETE FROM computer_log WHERE id <= (SELECT id FROM computer_log ORDER BY id DESC LIMIT 1 OFFSET ?1)",
      computer_log_keep);
  if (!trimmed) return std::unexpected(trimmed.error());
  return {};
}

std::string step_outcome(std::string_view decision) {
  if (decision == "done" || decision == "approved") return "done";
  for (std::string_view word : {"refused", "expired", "stopped", "denied"}) {
    if (decision == word) return std::string(word);
  }
  return "failed";
}

std::string step_tool(std::string_view action) {
  std::string tool;
  if (action == "open_app" || action == "open_url" || action == "open") tool = "computer_open";
  else if (action == "mouse") tool = "computer_mouse";
  else if (action.starts_with("computer_")) tool = std::string(action);
  else tool = fmt::format("computer_{}", action);
  return printable_prefix(tool, 40);
}

std::string step_detail(std::string_view action, std::string_view detail) {
  auto [text, suffix] = split_timing(detail);
  std::string timing = timing_line(suffix);
  if (is_typing(action)) return join_nonempty(timing, typed_count(text));
  return printable_prefix(join_nonempty(timing, rt::redact_secrets(text)), 300);
}

bool step_wants_thumbnail(std::string_view klass, std::string_view outcome) {
  return outcome == "done" && (klass == "input" || klass == "dangerous");
}

std::optional<uint32_t> append_run_step(core::ComputerRunLog& log, const ComputerLogEntry& e, int64_t now_ms,
                                        std::chrono::steady_clock::time_point monotonic_now) {
  // The budget counts every action, also while the service lags behind and only the step is dropped.
  if (e.klass != "control") {
    log.counted_actions += 1;
    if (!log.first_counted_at) log.first_counted_at = now_ms;
  }
  if (log.steps.size() >= max_run_steps) return std::nullopt;
  std::string outcome = step_outcome(e.decision);
  bool thumbnail = step_wants_thumbnail(e.klass, outcome);
  log.actions += 1;
  core::ComputerStep step;
  step.seq = log.actions;
  step.at = now_ms;
  step.tool = step_tool(e.action);
  step.app = log.app;
  step.target = printable_prefix(rt::redact_secrets(e.target), 200);
  step.outcome = std::move(outcome);
  step.detail = step_detail(e.action, e.detail);
  if (thumbnail) step.thumbnail_due = monotonic_now + std::chrono::seconds(3);
  log.steps.push_back(std::move(step));
  if (!thumbnail) return std::nullopt;
  return log.actions;
}

void write_computer_log(core::Core& core, const ComputerLogEntry& entry) {
  int64_t now = now_unix_ms();
  core.with_db([&](sqlite::Database& db) { (void)store_computer_log_row(db, entry, now); });
  if (!entry.task_id) return;
  std::optional<uint32_t> thumbnail;
  {
    auto logs = core.computer.run_logs;
    std::lock_guard lock(logs->mutex);
    auto it = logs->by_task.find(*entry.task_id);
    if (it == logs->by_task.end()) return;
    thumbnail = append_run_step(it->second, entry, now_unix_ms(), std::chrono::steady_clock::now());
  }
  if (thumbnail && core.computer.capture_thumbnail) {
    auto capture = core.computer.capture_thumbnail;
    rt::submit_blocking([capture = std::move(capture), task = *entry.task_id, seq = *thumbnail] { capture(task, seq); });
  }
}

}  // namespace pellakin::computer
