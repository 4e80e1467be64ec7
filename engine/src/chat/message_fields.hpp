#pragma once
// The message's JSON fields with the MESSAGE_COLUMNS column each is read from: the writer of
// message.cpp and the row reader of message_store.cpp share them.
#include <cstddef>

#include "base/record/record_fields.hpp"
#include "engine/src/chat/message.hpp"

namespace pellakin::chat {

inline constexpr std::size_t message_field_count = 12;
extern const record::Field<Message> message_fields[message_field_count];

}  // namespace pellakin::chat
