#pragma once
// What a push through the relay may do: one create or fast-forward of the project's branch, and
// nothing else. A refused push is answered here in git's own report format, so the agent's git
// shows why; GitHub never sees it.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/coding_git/git_relay_config.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

struct PushCommand {
  std::string old_id;
  std::string new_id;
  std::string ref_name;
};

struct PushRequest {
  std::vector<PushCommand> commands;
  std::vector<std::string> capabilities;
};

// The one update of a push that goes on to GitHub, for reading GitHub's report.
struct AcceptedPush {
  std::string new_id;
  std::string ref_name;
  bool side_band = false;
};

inline constexpr std::size_t push_commands_window = 65536;

// The commands at the start of a receive-pack body (its first 64 KiB); the error is the reason
// the whole push is refused.
Result<PushRequest> git_push_policy(std::string_view bytes);

// The reason of each update by the rules that need no objects; nothing where the update may go
// on as far as they tell (a creation, or one that still needs the fast-forward check).
std::vector<std::optional<std::string>> push_update_reasons(const PushRequest& push, std::string_view branch);
bool all_zero_id(std::string_view id);

std::string pkt_line(std::string_view payload);
// Every update without a reason gets "refused with the rest of this push".
std::vector<std::string> refusal_reasons(const std::vector<std::optional<std::string>>& reasons);
// The report body of a refused push (band 2 message and band 1 report with side-band).
std::string git_push_refusal(const std::vector<std::optional<std::string>>& reasons, const PushRequest& push,
                             std::string_view branch);
// The single ERR packet of a push refused as a whole; no flush follows it. A client that asked for
// side-band reads every packet of the answer as banded, so it gets the same text on band 3.
std::string git_push_error(std::string_view reason, std::string_view branch, bool side_band);
// Whether the first command that carries capabilities asks for side-band (the commands may be
// unreadable further on).
bool push_asks_side_band(std::string_view bytes);
// The head and body sent for either refusal.
std::string push_refusal_answer(std::string_view body);

// Whether `old_id` is an ancestor of `new_id`, proven from the workspace's objects alone.
rt::Task<bool> fast_forward_check(std::string old_id, std::string new_id, const GitRelayConfig& config);

// The push's verdict: a refusal answer to send, or leave to pass it on (with the one accepted
// update when there is exactly one).
struct PushLetThrough {
  std::optional<AcceptedPush> accepted;
};
using PushVerdict = std::variant<std::string, PushLetThrough>;
rt::Task<PushVerdict> judge_push(std::string commands, bool content_encoded, const GitRelayConfig& config);

}  // namespace pellakin::coding_git
