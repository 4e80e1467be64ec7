#include "engine/src/task_run/outage_retry.hpp"

#include <fmt/format.h>

#include <array>
#include <algorithm>
#include <limits>
#include <numeric>
#include <string_view>

#include "base/core/clock.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/context_settings.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/core/trace_log.hpp"
#include "engine/src/pipeline/limit_signal.hpp"
#include "base/text/iso_timestamp.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/pipeline/text_cut.hpp"
#include "engine/src/pipeline/usage_hold.hpp"
#include "engine/src/turn/stream/line_record.hpp"

namespace pellakin::task_run {
namespace {

constexpr std::array<std::string_view, 14> NETWORK_FAILURE_PHRASES = {
    "timed out",      "timeout",      "econnreset",   "econnrefused",       "enotfound",
    "etimedout",      "eai_again",    "socket hang up", "network error",    "fetch failed",
    "connection refused", "connection reset", "could not resolve host", "api error: 529"};

template <class Words>
bool holds_any(std::string_view lower, const Words& words) {
  for (std::string_view w : words)
    if (lower.find(w) != std::string_view::npos) return true;
  return false;
}

bool retryable(std::string_view text, bool signin_expiry) {
  if (signin_expiry) return true;
  const std::string lower = text::to_lower(text);
  if (pipeline::is_sign_in_failure(text)) return false;
  switch (pipeline::classify_limit_text(text)) {
    case pipeline::LimitSignal::overloaded: return true;
    case pipeline::LimitSignal::usage_limit: return false;
    case pipeline::LimitSignal::other: return holds_any(lower, NETWORK_FAILURE_PHRASES);
  }
  return false;
}

std::string last_error_of(std::string_view text) {
  std::string_view last = text;
  if (auto nl = text.rfind('\n'); nl != std::string_view::npos) last = text.substr(nl + 1);
  if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
  return turn::first_nonempty_line(last);
}

std::string total_delay_text() {
  const int64_t total = std::accumulate(OUTAGE_RETRY_DELAYS.begin(), OUTAGE_RETRY_DELAYS.end(), int64_t{0});
  if (total >= 60'000) return fmt::format("{} min", total / 60'000);
  return fmt::format("{} s", std::max<int64_t>(1, total / 1000));
}

int64_t outage_count(core::Core& core, int64_t task_id) {
  return core.outage_retries.with([&](const auto& map) {
    auto it = map.find(task_id);
    return it == map.end() ? int64_t{0} : it->second;
  });
}

}  // namespace

bool handle_provider_outage(const core::CorePtr& core, const agent::Agent& agent, const run::Task& task,
                            int64_t since_id) {
  if (pipeline::run_kind(task.source, task.prompt) != "run") return false;
  if (!chat::context_settings(*core).outage_retry) return false;
  if (!core->with_db([&](sqlite::Database& db) { return pipeline::connector_remote_of_agent(db, agent.id); }))
    return false;

  const std::string text = pipeline::system_messages_since(*core, agent.id, task.thread_id, since_id);
  const bool expiry = pipeline::is_keychain_refresh_failure(text);
  const bool can_retry = retryable(text, expiry);
  std::vector<std::string> tools;
  for (auto& line : pipeline::tool_messages_since(*core, agent.id, task.thread_id, since_id)) {
    if (!line.starts_with("\u21b3")) tools.push_back(std::move(line));
  }
  const int64_t count = outage_count(*core, task.id);
  if (!can_retry) return false;

  const std::string last_error = last_error_of(text);
  auto post_note = [&](const std::string& note) {
    chat::post_agent_message(*core, agent.id, task.thread_id, "system", note);
  };
  if (!tools.empty()) {
    auto shown = pipeline::first_lines_80(tools, 5);
    std::string listed;
    for (std::size_t i = 0; i < shown.size(); ++i) listed += (i ? "; " : "") + shown[i];
    std::string more = tools.size() > 5 ? fmt::format(" and {} more", tools.size() - 5) : std::string();
    post_note(fmt::format(
        "Interrupted by {} after {} tool call(s): {}{}. Not run again automatically, so nothing is done twice. "
        "Last error: {}",
        expiry ? "the Claude sign-in expiring mid-run" : "a provider outage", tools.size(), listed, more,
        last_error));
    return false;
  }
  const auto tries = static_cast<int64_t>(OUTAGE_RETRY_DELAYS.size());
  if (count >= tries) {
    post_note(fmt::format("Gave up after {} tries over {}: the provider did not recover. Last error: {}", tries,
                     total_delay_text(), last_error));
    return false;
  }
  const int64_t n = count + 1;
  core->outage_retries.with([&](auto& map) { map[task.id] = n; });
  const int64_t now = now_unix_ms();
  const int64_t delay = OUTAGE_RETRY_DELAYS[static_cast<std::size_t>(count)];
  const int64_t at = now > std::numeric_limits<int64_t>::max() - delay ? std::numeric_limits<int64_t>::max() : now + delay;
  const std::string note = fmt::format(
      "{}: {}. Nothing was done yet; trying again at {} (try {} of {}).",
      expiry ? "Claude sign-in expired inside the sandbox; it is renewed before the next try" : "Provider outage",
      last_error, text::format_utc_time_ms(at), n, tries);
  post_note(note);
  pipeline::hold_for_outage(core, agent, pipeline::HeldTask{task.id, task.thread_id}, "provider_outage", note, at);
  return true;
}

void trace_task_end(core::Core& core, std::string_view agent_id, const run::Task& task, std::string_view status,
                    int64_t since_id) {
  if (!core.trace_enabled.load()) return;
  if (status == "failed") {
    auto last = core.with_db([&](sqlite::Database& db) -> std::optional<std::string> {
      auto v = db.query_value<std::string>(
          "SELECT content FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND role = 'system' AND id > ?3 "
          "ORDER BY id DESC LIMIT 1",
          agent_id, task.thread_id, since_id);
      if (!v || !*v) return std::nullopt;
      return **v;
    });
    core::write_trace_line(core, "run.error", agent_id, last.value_or("Task failed"));
  }
  core::write_trace_line(core, "task.end", agent_id, fmt::format("task {} {}", task.id, status));
}

}  // namespace pellakin::task_run
