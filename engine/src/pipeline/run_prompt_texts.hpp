#pragma once
// The fixed texts a run's prompt is assembled from, and the memory-review request of the learn
// turn, which several steps recognise by its whole text.
#include <string_view>

namespace pellakin::pipeline {

inline constexpr std::string_view MEMORY_REVIEW_PROMPT =
    "Review the recent conversation for durable facts worth keeping across sessions: stable preferences, "
    "decisions, facts about the project. Call mcp__pellakin__memory_search first and skip whatever it already "
    "returns. Call mcp__pellakin__memory_add for each new durable fact only; never save secrets or passing "
    "details. Then reply exactly [[no-update]].";

inline constexpr std::string_view PLAN_MODE_TEXT =
    "Plan mode: do not change any file and do not run commands that change anything. Look around if you need to, "
    "then reply with a concrete step-by-step plan only.";

inline constexpr std::string_view NO_UPDATE_TEXT = "If there is nothing to report, reply exactly [[no-update]].";

// Its two parts go on two lines.
inline constexpr std::string_view BRIEF_STANDING_TEXT[2] = {
    "Standing instructions for this conversation, until changed:",
    "Lead with the answer. Skip greetings, restating the request, recaps and closing offers. Use short plain "
    "sentences and include only what the reader needs to act. Code, commands, paths, numbers and error text stay "
    "exact."};

inline constexpr std::string_view VOICE_REPLY_TEXT =
    "[voice] The user spoke this to you out loud. Answer in 1-3 short sentences that read well aloud: no markdown, "
    "no lists, no code, no links. If you did something, say the result in one sentence.";

}  // namespace pellakin::pipeline
