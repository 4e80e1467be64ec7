#pragma once
// `ask_side_question`: a question about a chat, answered by a separate read-only claude run as
// `agent://side_answer` events; the reply is the request id, at once.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::turn {

struct AskSideQuestionRequest {
  std::string agent_id;
  std::optional<int64_t> thread_id;
  std::string question;
};
inline constexpr auto ask_side_question_args = dispatch::arg_fields<AskSideQuestionRequest>({
    dispatch::arg<&AskSideQuestionRequest::agent_id>("agent_id", dispatch::TextUse::system),
    dispatch::arg<&AskSideQuestionRequest::thread_id>("thread_id"),
    dispatch::arg<&AskSideQuestionRequest::question>("question"),
});
rt::Task<dispatch::CommandReply> ask_side_question_command(dispatch::CommandContext ctx, AskSideQuestionRequest r);

}  // namespace pellakin::turn
