#include "engine/src/core/desktop_notification.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/core/clock.hpp"
#include "base/process/lookup.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::core {
namespace {

// Reads the title and body from its arguments, so neither is ever parsed as script.
constexpr const char* notify_script[] = {
    "on run argv",
    "display notification (item 2 of argv) with title (item 1 of argv)",
    "end run",
};

}  // namespace

std::string event_text_clean(std::string_view text) {
  std::string redacted = rt::redact_secrets(text);
  std::string out;
  out.reserve(redacted.size());
  std::size_t pos = 0, chars = 0;
  while (pos < redacted.size() && chars < 200) {
    std::size_t start = pos;
    char32_t cp = text::next_code_point(redacted, pos);
    if (cp < 32 || (cp >= 127 && cp <= 159)) {
      out.push_back(' ');
    } else {
      out.append(redacted, start, pos - start);
    }
    ++chars;
  }
  return out;
}

std::optional<process::Command> notification_command(Core& core, std::optional<std::string_view> agent_id,
                                                     std::optional<std::string_view> kind, std::string_view title,
                                                     std::string_view body) {
  std::optional<std::string> agent_notify;
  if (agent_id) {
    auto agent = core.with_db([&](sqlite::Database& db) { return agent::load_agent(db, *agent_id); });
    if (agent && *agent) agent_notify = (*agent)->notify;
  }
  auto settings = core::load_settings(core);
  if (!settings) return std::nullopt;
  if (settings->notifications == "off") return std::nullopt;
  if (settings->mute_until && now_unix_ms() < *settings->mute_until) return std::nullopt;
  if (agent_notify) {
    if (*agent_notify == "off") return std::nullopt;
    if (*agent_notify == "needs_me" && kind != std::optional<std::string_view>("needs_me")) return std::nullopt;
  }
  std::string clean_title = event_text_clean(title);
  // Without previews the notification says that something happened, not what.
  std::string clean_body = settings->notify_preview ? event_text_clean(body) : std::string();

  std::string search_path = core.child_path.snapshot();
  if (auto osascript = process::find_executable("osascript", search_path)) {
    process::Command cmd(*osascript);
    for (const char* line : notify_script) cmd.arg("-e").arg(line);
    cmd.arg(clean_title).arg(clean_body);
    return cmd;
  }
  if (auto notify_send = process::find_executable("notify-send", search_path)) {
    process::Command cmd(*notify_send);
    cmd.arg("--").arg(clean_title);
    if (!clean_body.empty()) cmd.arg(clean_body);
    return cmd;
  }
  return std::nullopt;
}

void notify_macos(Core& core, std::optional<std::string_view> agent_id, std::optional<std::string_view> kind,
                  std::string_view title, std::string_view body) {
  auto cmd = notification_command(core, agent_id, kind, title, body);
  if (!cmd) return;
  cmd->env("PATH", core.child_path.snapshot()).std_in(process::Stdio::null);
  try {
    std::thread([cmd = std::move(*cmd)]() mutable {
      (void)process::run(std::move(cmd), process::RunOptions{.timeout = std::chrono::seconds(30)});
    }).detach();
  } catch (const std::exception&) {
    // No thread, no notification.
  }
}

}  // namespace pellakin::core
