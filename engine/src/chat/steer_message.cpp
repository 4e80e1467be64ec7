#include "engine/src/chat/steer_message.hpp"

#include "engine/src/chat/post_message.hpp"
#include "engine/src/chat/queue_message.hpp"
#include "engine/src/chat/thread_store.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::chat {

namespace {

struct SteerTarget {
  std::optional<int64_t> running;
  std::optional<Thread> renamed;
};

}  // namespace

Result<std::optional<int64_t>> store_steer_message(core::Core& core, const std::string& agent_id,
                                                   const std::string& content, std::optional<int64_t> thread_id) {
  if (auto ok = check_message_target(core, agent_id, content); !ok) return std::unexpected(ok.error());
  const std::string masked = rt::redact_secrets(content);
  auto target = core.with_db([&](sqlite::Database& db) -> Result<SteerTarget> {
    if (auto ok = check_thread_of_agent(db, agent_id, thread_id); !ok) return std::unexpected(ok.error());
    SteerTarget out;
    auto running = db.query_value<int64_t>(
        "SELECT id FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND status = 'running' ORDER BY id LIMIT 1", agent_id,
        thread_id);
    if (!running) return std::unexpected(running.error().message);
    if (*running) out.running = **running;
    auto renamed = set_thread_title(db, thread_id, masked, std::nullopt);
    if (!renamed) return std::unexpected(renamed.error().message);
    out.renamed = std::move(*renamed);
    return out;
  });
  if (!target) return std::unexpected(target.error());
  if (target->renamed) emit_thread_event(core, *target->renamed);
  post_agent_message(core, agent_id, thread_id, "user", content);
  return target->running;
}

}  // namespace pellakin::chat
