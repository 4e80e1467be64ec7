#include "engine/src/turn/stream/unsaved_messages.hpp"

#include "engine/src/chat/post_message.hpp"
#include "engine/src/rt/sleep.hpp"
#include "engine/src/run/unsaved_end.hpp"

namespace pellakin::turn {

bool UnsavedMessages::store(core::Core& core, const run::Task& task, std::string role, std::string content) {
  messages.emplace_back(std::move(role), std::move(content));
  return store(core, task);
}

bool UnsavedMessages::store(core::Core& core, const run::Task& task) {
  std::size_t stored = 0;
  for (; stored < messages.size(); ++stored) {
    const auto& [role, content] = messages[stored];
    auto done = chat::store_agent_message(core, task.agent_id, task.thread_id, role, content);
    if (!done) {
      why = done.error();
      break;
    }
  }
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(stored));
  return messages.empty();
}

rt::Task<void> store_unsaved_messages(core::Core& core, const run::Task& task, UnsavedMessages& unsaved) {
  if (unsaved.store(core, task)) co_return;
  const std::string why = unsaved.why;
  run::say_end_not_saved(task.id, why);
  do {
    co_await rt::sleep_for(run::unsaved_end_retry);
  } while (!unsaved.store(core, task));
  run::say_end_saved(task.id);
  chat::post_agent_message(core, task.agent_id, task.thread_id, "system", run::unsaved_end_note(why));
}

}  // namespace pellakin::turn
