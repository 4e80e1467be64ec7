#pragma once
// Deciding one permission request of an agent program: too long, the coding wall, the shell
// policy, remembered rules and this chat's session grants; only then is the owner asked.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/approvals/records.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::approvals {

// A finished reply {"result": behavior}; a stored approval to wait for; or a database error text.
struct Failed {
  std::string text;
};
using PermissionVerdict = std::variant<Json, PendingApproval, Failed>;

PermissionVerdict handle_permission_request(core::Core& core, std::string_view agent_id, ThreadSelector thread,
                                            ApprovalRequest request);

// {"result": {"behavior": "allow"}} and {"result": {"behavior": "deny", "message": text}}.
Json allow_reply();
Json deny_reply(std::string_view message);

// The caller holds the database lock.
sqlite::Result<bool> rule_exists(sqlite::Database& db, std::string_view agent_id, std::string_view tool,
                                 std::string_view kind);
bool is_command_rule_kind(std::string_view kind);

// The in-memory grants of "allow for this chat" answers: process-wide, forgotten at exit.
struct SessionGrant {
  std::optional<int64_t> thread;
  std::string agent_id;
  std::string text;  // a command prefix, an exact command or a tool title
  std::string kind;  // "command-prefix", "command-exact" or the approval's rule kind
  auto operator<=>(const SessionGrant&) const = default;
};
void add_session_grant(SessionGrant grant);  // an existing key keeps its entry
bool session_grant_exists(const SessionGrant& grant);
// Every grant of the agent, in all its chats.
void clear_session_grants(std::string_view agent_id);

// The rule kind of a file request: its work folder, so a remembered edit reaches no further.
// Nothing when the file lies outside that folder (then no rule or grant may answer it).
std::optional<std::string> file_rule_kind(std::string_view work_dir, std::string_view file_path);

// The first key whose member is a string, when the value is an object.
std::optional<std::string> json_find_string(const Json& value, std::initializer_list<std::string_view> keys);
// The words of a command line without shell syntax; nothing when it holds any of ; & | < > ` $ ( )
// { } backslash, line feed or carriage return.
std::optional<std::vector<std::string>> split_simple_command(std::string_view command);
// Each entry through the allowed-command check; refused ones and repeats dropped, at most 50 kept.
std::vector<std::string> normalize_allowed_commands(const std::vector<std::string>& entries);

}  // namespace pellakin::approvals
