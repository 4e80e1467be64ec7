#pragma once
// A side question about a chat: the question's checks and the prompt a separate read-only run
// answers, made of the chat's latest messages. The chat itself is never changed.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/chat/message.hpp"

namespace pellakin::chat {

inline constexpr std::size_t kSideQuestionMaxChars = 4000;
inline constexpr std::size_t kSideTranscriptBudget = 12000;
inline constexpr std::size_t kSideMessageCost = 16;
inline constexpr int64_t kSideTranscriptMessages = 30;

// The trimmed question, or "question must not be blank" / "Question is too long".
Result<std::string> check_side_question(std::string_view question);

// The user and assistant messages that fit the budget, newest first until the first that does
// not, in chronological order inside the prompt's template. `messages` are oldest first.
std::string side_question_prompt(const std::vector<Message>& messages, std::string_view question);

}  // namespace pellakin::chat
