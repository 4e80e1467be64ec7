#include "engine/src/coding_git/push_policy.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "engine/src/coding_git/relay_text.hpp"

namespace pellakin::coding_git {
namespace {

constexpr std::string_view unreadable_push = "the push could not be read";

bool is_object_id(std::string_view id) {
  if (id.size() != 40 && id.size() != 64) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::vector<std::string> split_spaces(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    auto space = text.find(' ');
    parts.emplace_back(text.substr(0, space));
    if (space == std::string_view::npos) return parts;
    text.remove_prefix(space + 1);
  }
}

std::string refusal_message(std::string_view branch) {
  return fmt::format(
      "Refused on this computer before reaching GitHub. Allowed here: a normal push that moves {0} forward (git "
      "pull --rebase origin {0}, then git push origin HEAD:{0} from the project folder). Not allowed: a forced push, "
      "deleting a branch or tag, any other branch or tag. For anything else, hand the work to Dev in one task.\n",
      branch);
}

bool asked_side_band(const std::vector<std::string>& capabilities) {
  for (const auto& c : capabilities) {
    if (c == "side-band-64k" || c == "side-band") return true;
  }
  return false;
}

}  // namespace

Result<PushRequest> git_push_policy(std::string_view bytes) {
  bytes = bytes.substr(0, std::min(bytes.size(), push_commands_window));
  PushRequest push;
  std::size_t pos = 0;
  while (true) {
    if (bytes.size() - pos < 4) return fail(std::string(unreadable_push));
    std::string_view digits = bytes.substr(pos, 4);
    auto length = text::is_valid_utf8(digits) ? relay_hex(digits) : std::nullopt;
    if (!length) return fail(std::string(unreadable_push));
    if (*length == 0) return push;
    if (*length < 4 || *length > bytes.size() - pos) return fail(std::string(unreadable_push));
    std::string_view payload = bytes.substr(pos + 4, *length - 4);
    pos += *length;
    if (!text::is_valid_utf8(payload)) return fail(std::string(unreadable_push));
    if (payload.ends_with('\n')) payload.remove_suffix(1);
    auto nul = payload.find('\0');
    std::string_view command = payload.substr(0, nul);
    if (nul != std::string_view::npos && push.commands.empty()) push.capabilities = split_spaces(payload.substr(nul + 1));
    if (command.size() > 8 && command.starts_with("push-cert")) return fail("signed pushes are not allowed here");
    if (command.size() >= 8 && command.starts_with("shallow ")) {
      return fail("pushes from a shallow clone are not allowed here");
    }
    auto first = command.find(' ');
    if (first == std::string_view::npos) return fail(std::string(unreadable_push));
    auto second = command.find(' ', first + 1);
    if (second == std::string_view::npos) return fail(std::string(unreadable_push));
    PushCommand update{std::string(command.substr(0, first)), std::string(command.substr(first + 1, second - first - 1)),
                       std::string(command.substr(second + 1))};
    if (!is_object_id(update.old_id) || !is_object_id(update.new_id) || update.ref_name.empty() ||
        has_control_character(update.ref_name)) {
      return fail(std::string(unreadable_push));
    }
    push.commands.push_back(std::move(update));
  }
}

bool all_zero_id(std::string_view id) { return id.find_first_not_of('0') == std::string_view::npos; }

std::vector<std::optional<std::string>> push_update_reasons(const PushRequest& push, std::string_view branch) {
  const std::string project_ref = fmt::format("refs/heads/{}", branch);
  std::vector<std::optional<std::string>> reasons;
  for (const auto& update : push.commands) {
    if (update.ref_name != project_ref) {
      reasons.emplace_back("only the project's branch may be pushed");
    } else if (all_zero_id(update.new_id)) {
      reasons.emplace_back("deleting the branch is not allowed");
    } else if (push.commands.size() >= 2) {
      reasons.emplace_back("one update per push");
    } else {
      reasons.emplace_back();
    }
  }
  return reasons;
}

std::string pkt_line(std::string_view payload) { return fmt::format("{:04x}{}", payload.size() + 4, payload); }

std::vector<std::string> refusal_reasons(const std::vector<std::optional<std::string>>& reasons) {
  std::vector<std::string> out;
  for (const auto& r : reasons) out.push_back(r.value_or("refused with the rest of this push"));
  return out;
}

std::string git_push_refusal(const std::vector<std::optional<std::string>>& reasons, const PushRequest& push,
                             std::string_view branch) {
  std::string report = pkt_line("unpack ok\n");
  auto filled = refusal_reasons(reasons);
  for (std::size_t i = 0; i < push.commands.size(); ++i) {
    report += pkt_line(fmt::format("ng {} {}\n", push.commands[i].ref_name, filled[i]));
  }
  report += "0000";
  if (!asked_side_band(push.capabilities)) return report;
  return pkt_line("\x02" + refusal_message(branch)) + pkt_line("\x01" + report) + "0000";
}

std::string git_push_error(std::string_view reason, std::string_view branch, bool side_band) {
  std::string error = fmt::format("ERR {}. {}", reason, refusal_message(branch));
  return pkt_line(side_band ? "\x03" + error : error);
}

bool push_asks_side_band(std::string_view bytes) {
  bytes = bytes.substr(0, std::min(bytes.size(), push_commands_window));
  while (bytes.size() >= 4) {
    std::string_view digits = bytes.substr(0, 4);
    auto length = text::is_valid_utf8(digits) ? relay_hex(digits) : std::nullopt;
    if (!length || *length < 4 || *length > bytes.size()) return false;
    std::string_view payload = bytes.substr(4, *length - 4);
    bytes.remove_prefix(*length);
    auto nul = payload.find('\0');
    if (nul == std::string_view::npos) continue;
    std::string_view rest = payload.substr(nul + 1);
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    return asked_side_band(split_spaces(rest));
  }
  return false;
}

std::string push_refusal_answer(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-git-receive-pack-result\r\nCache-Control: no-cache\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

rt::Task<PushVerdict> judge_push(std::string commands, bool content_encoded, const GitRelayConfig& config) {
  if (content_encoded) co_return git_push_error(unreadable_push, config.branch, false);
  auto push = git_push_policy(commands);
  if (!push) co_return git_push_error(push.error(), config.branch, push_asks_side_band(commands));
  auto reasons = push_update_reasons(*push, config.branch);
  bool refused = false;
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    const auto& update = push->commands[i];
    if (!reasons[i] && !all_zero_id(update.old_id)) {
      // Named first: g++ 12 destroys a by-value argument inside a co_await twice.
      auto checking = fast_forward_check(update.old_id, update.new_id, config);
      if (!co_await std::move(checking)) reasons[i] = "not a fast-forward";
    }
    refused = refused || reasons[i].has_value();
  }
  if (refused) co_return git_push_refusal(reasons, *push, config.branch);
  PushLetThrough through;
  if (push->commands.size() == 1) {
    const auto& update = push->commands.front();
    through.accepted = AcceptedPush{update.new_id, update.ref_name, asked_side_band(push->capabilities)};
  }
  co_return through;
}

}  // namespace pellakin::coding_git
