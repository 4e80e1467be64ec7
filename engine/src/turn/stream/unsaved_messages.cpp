#include "engine/src/turn/stream/unsaved_messages.hpp"

#include "base/sqlite/one_commit.hpp"
#include "engine/src/chat/message.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/run/unsaved_end.hpp"
#include "engine/src/turn/stream/live_delta.hpp"
#include "engine/src/turn/stream/tool_steps.hpp"

namespace pellakin::turn {
namespace {

Status store_one(core::Core& core, const run::Task& task, UnsavedMessages& unsaved, const UnsavedMessage& m) {
  if (m.step_of != 0) {
    auto updated = core.with_db([&](sqlite::Database& db) { return set_message_step(db, m.step_of, *m.step); });
    if (!updated) return fail(updated.error().message);
    if (*updated) core::emit_agent_message(core, chat::write_message_json(**updated));
    return {};
  }
  if (!m.step) return chat::store_agent_message(core, task.agent_id, task.thread_id, m.role, m.content);
  auto stored = core.with_db(
      [&](sqlite::Database& db) { return insert_tool_message(db, task.agent_id, task.thread_id, m.content, m.step); });
  if (!stored) return fail(stored.error().message);
  core::emit_agent_message(core, chat::write_message_json(*stored));
  if (m.call_id) unsaved.stored_calls[*m.call_id] = stored->id;
  return {};
}

}  // namespace

bool UnsavedMessages::store(core::Core& core, const run::Task& task, std::string role, std::string content) {
  return store(core, task, UnsavedMessage{std::move(role), std::move(content)});
}

bool UnsavedMessages::store(core::Core& core, const run::Task& task, UnsavedMessage message) {
  messages.push_back(std::move(message));
  return store(core, task);
}

bool UnsavedMessages::save_session(core::Core& core, const run::Task& task, std::string id) {
  session_id = std::move(id);
  return store(core, task);
}

bool UnsavedMessages::record_usage(core::Core& core, const run::Task& task, const TurnUsage& usage) {
  usages.push_back(usage);
  return store(core, task);
}

void UnsavedMessages::keep_marks(const pipeline::TurnMarks& refused) {
  if (!marks.spawn_at) marks.spawn_at = refused.spawn_at;
  if (!marks.first_at) marks.first_at = refused.first_at;
  if (refused.out_at) marks.out_at = refused.out_at;
}

UnsavedMessage* UnsavedMessages::waiting_line(const std::string& call_id) {
  for (auto& m : messages) {
    if (m.step_of == 0 && m.step && m.call_id == call_id) return &m;
  }
  return nullptr;
}

bool UnsavedMessages::store(core::Core& core, const run::Task& task) {
  if (session_id) {
    auto saved = save_session_id(core, task.agent_id, task.thread_id, *session_id);
    if (!saved) {
      why = saved.error();
      return false;
    }
    session_id.reset();
  }
  std::size_t stored = 0;
  for (; stored < messages.size(); ++stored) {
    auto done = store_one(core, task, *this, messages[stored]);
    if (!done) {
      why = done.error();
      break;
    }
  }
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(stored));
  if (!messages.empty()) return false;
  for (; !usages.empty(); usages.erase(usages.begin())) {
    if (auto recorded = record_turn_usage(core, task, usages.front()); !recorded) {
      why = recorded.error();
      return false;
    }
  }
  if (context) {
    if (auto recorded = record_context_usage(core, task.agent_id, context->tokens, context->window); !recorded) {
      why = recorded.error();
      return false;
    }
    context.reset();
  }
  if (marks.empty()) return true;
  auto written = core.with_db([&](sqlite::Database& db) {
    return sqlite::in_one_commit(db, [&](sqlite::Database& on) { return pipeline::write_turn_marks(on, task.id, marks); });
  });
  if (!written) {
    why = written.error();
    return false;
  }
  marks = {};
  return true;
}

rt::Task<void> store_unsaved_messages(core::Core& core, const run::Task& task, UnsavedMessages& unsaved) {
  run::EndSave save = [&]() -> std::optional<std::string> {
    if (unsaved.store(core, task)) return std::nullopt;
    return unsaved.why;
  };
  auto saving = run::retry_until_saved(task.id, std::move(save));
  if (auto why = co_await std::move(saving))
    chat::post_agent_message(core, task.agent_id, task.thread_id, "system", run::unsaved_end_note(*why));
}

}  // namespace pellakin::turn
