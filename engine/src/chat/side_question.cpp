#include "engine/src/chat/side_question.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/utf8.hpp"

namespace pellakin::chat {

Result<std::string> check_side_question(std::string_view question) {
  std::string trimmed(text::trim(question));
  if (trimmed.empty()) return fail("question must not be blank");
  if (text::char_count(trimmed) > kSideQuestionMaxChars) return fail("Question is too long");
  return trimmed;
}

std::string side_question_prompt(const std::vector<Message>& messages, std::string_view question) {
  std::vector<std::string> taken;
  std::size_t budget = kSideTranscriptBudget;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user" && it->role != "assistant") continue;
    const std::size_t cost = text::char_count(it->content) + kSideMessageCost;
    if (cost > budget) break;
    budget -= cost;
    taken.push_back(fmt::format("{}: {}", it->role, it->content));
  }
  std::reverse(taken.begin(), taken.end());
  return fmt::format(
      "Below is a conversation you are not part of, then a side question about it. Answer the question only. "
      "Change nothing; this answer is not added to the conversation.\n\n<conversation>\n{}\n</conversation>\n\n"
      "Side question: {}",
      fmt::join(taken, "\n\n"), text::trim(question));
}

}  // namespace pellakin::chat
