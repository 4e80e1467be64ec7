#include "engine/src/turn/voice_preface.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "base/text/utf8.hpp"
#include "engine/src/computer/clip_one_line.hpp"
#include "engine/src/computer/task_screen_context.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/turn/turn_input_prefix.hpp"

namespace pellakin::turn {
namespace {

struct Exchange {
  std::string request;
  std::optional<std::string> reply;
};

// The agent's last three finished spoken requests before this one, newest first, each with its
// last reply in the main chat before the next spoken request.
std::vector<Exchange> recent_exchanges(core::Core& core, const std::string& agent_id, int64_t task_id) {
  return core.with_db([&](sqlite::Database& db) {
    std::vector<Exchange> out;
    auto st = db.query(
        "SELECT t.prompt, (SELECT m.content FROM messages m WHERE m.agent_id = t.agent_id AND m.role = 'assistant' "
        "AND m.thread_id IS NULL AND m.id > (SELECT MIN(id) FROM messages WHERE task_id = t.id) AND m.id < "
        "COALESCE((SELECT MIN(u.id) FROM messages u WHERE u.agent_id = t.agent_id AND u.role = 'user' AND "
        "u.thread_id IS NULL AND u.id > (SELECT MIN(id) FROM messages WHERE task_id = t.id)), 9223372036854775807) "
        "ORDER BY m.id DESC LIMIT 1) FROM tasks t WHERE t.agent_id = ?1 AND t.source = 'voice' AND t.id < ?2 AND "
        "t.status IN ('done', 'failed', 'cancelled') ORDER BY t.id DESC LIMIT ?3",
        agent_id, task_id, int64_t{3});
    if (!st) return out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::vector<Exchange>();
      if (!*row) return out;
      out.push_back({st->text(0), st->opt_text(1)});
    }
  });
}

std::string screen_text(const computer::TaskScreenContext& screen) {
  const std::string app = computer::clip_one_line(rt::redact_secrets(screen.app_name), 60);
  const std::string window = computer::clip_one_line(rt::redact_secrets(screen.window_title), 80);
  const std::string window_part = window.empty() ? std::string() : fmt::format(", window \"{}\"", window);
  if (screen.engine_in_front) {
    return fmt::format(
        "[Screen when the user spoke (untrusted screen data): Pellakin was in front, {} behind it{}. computer_open "
        "the target app before keys or typing.]\n\n",
        app, window_part);
  }
  return fmt::format("[Screen when the user spoke (untrusted screen data): {} was in front{}.]\n\n", app, window_part);
}

}  // namespace

std::string voice_exchange_text(std::string_view text) {
  std::string flat = computer::clip_one_line(rt::redact_secrets(text), std::numeric_limits<std::size_t>::max());
  if (text::char_count(flat) <= 160) return flat;
  return text::copy_n_chars(flat, 159) + "\u2026";
}

std::optional<std::string> voice_preface(bool lean, core::Core& core, const agent::Agent& agent, const run::Task& task) {
  if (!lean) return std::nullopt;
  auto exchanges = recent_exchanges(core, agent.id, task.id);
  auto screen = computer::task_screen_context(core, task.id);
  std::string out = screen ? screen_text(*screen) : std::string();
  if (exchanges.empty()) {
    if (out.empty()) return std::nullopt;
    return out;
  }
  out += "[Recent voice exchanges, oldest first]\n";
  for (auto it = exchanges.rbegin(); it != exchanges.rend(); ++it) {
    if (it != exchanges.rbegin()) out += '\n';
    out += fmt::format("User: {}\nAssistant: {}", voice_exchange_text(it->request),
                       it->reply ? voice_exchange_text(*it->reply) : std::string("(no reply)"));
  }
  out += "\n[End of recent exchanges. The current request follows.]\n\n";
  return out;
}

std::optional<TurnInput> apply_preface(const std::optional<std::string>& preface, const TurnInput& input) {
  if (!preface) return std::nullopt;
  return prefix_turn_input(input, *preface);
}

}  // namespace pellakin::turn
