#pragma once
// The one way the engine leaves a note in an agent's chat.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::chat {

// Redacts the text, stores it with the role in the chat (none: the main chat) under the database
// lock and announces it as `agent://message`. A failed store is dropped without a word.
void post_agent_message(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                        std::string_view role, std::string_view text);
// The same, telling a failed store by the database's error text (a turn stores it again later).
Status store_agent_message(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                           std::string_view role, std::string_view text);
// The same with the message's side record `meta` (stored JSON text) set before it is announced.
void post_agent_message_with_meta(core::Core& core, std::string_view agent_id, std::optional<int64_t> thread_id,
                                  std::string_view role, std::string_view text, std::string_view meta);

}  // namespace pellakin::chat
