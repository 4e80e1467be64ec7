#include "engine/src/approvals/permission.hpp"

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "engine/src/approvals/command_prefix.hpp"
#include "engine/src/approvals/danger.hpp"
#include "engine/src/approvals/paths.hpp"
#include "engine/src/approvals/shell_policy.hpp"
#include "engine/src/approvals/thread_choice.hpp"
#include "engine/src/approvals/truncate.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/approvals/allowed_command.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::approvals {
namespace {

constexpr std::string_view kFolderKind = "folder:";

struct GrantSet {
  std::mutex mutex;
  std::set<SessionGrant> grants;
};

GrantSet& grant_set() {
  static GrantSet set;
  return set;
}

std::optional<int64_t> grant_thread(ThreadSelector thread) { return thread.stored(); }

PermissionVerdict ask(core::Core& core, std::string_view agent_id, ThreadSelector thread, ApprovalRequest request) {
  auto pending = ask_approval(core, agent_id, thread, false, std::move(request));
  if (!pending) return Failed{pending.error()};
  return std::move(*pending);
}

PermissionVerdict command_request(core::Core& core, std::string_view agent_id, ThreadSelector thread,
                                  ApprovalRequest request) {
  const std::string& command = request.detail;
  std::string red = rt::redact_secrets(command);
  if (red.size() > 4095) return deny_reply("Command is too long to approve");

  if (auto agent = core::get_agent(core, agent_id)) {
    auto wall = coding_wall_verdict(core, *agent, false);
    if (wall.full_computer()) {
      std::string work_dir =
          thread.is_undecided() ? agent->workspace : thread_workdir(core, agent->workspace, thread);
      const char* home = std::getenv("HOME");
      if (danger_check(work_dir, home ? home : "/var/empty", command)) {
        return ask(core, agent_id, thread, std::move(request));
      }
      return allow_reply();
    }
    if (!thread.is_undecided() && ask_first_mode(*agent) && agent->coding.shell_access == "auto") {
      std::string work_dir = thread_workdir(core, agent->workspace, thread);
      auto verdict = shell_policy_check(work_dir, command, normalize_allowed_commands(agent->coding.allow_commands));
      if (verdict.kind == ShellVerdict::Kind::allow) return allow_reply();
      if (verdict.kind == ShellVerdict::Kind::deny) return deny_reply(verdict.message);
    }
  }

  // Remembered rules and grants. A prefix is only trusted when the unredacted command has the
  // same one; an exact grant only when redaction changed nothing.
  std::optional<std::string> prefix = command_rule_prefix(red);
  if (prefix && (!split_simple_command(command) || command_rule_prefix(command) != prefix)) prefix.reset();
  bool same = red == command;
  bool found = false;
  if (prefix) {
    auto r = core.with_db([&](sqlite::Database& db) { return rule_exists(db, agent_id, "$ " + *prefix, "command-prefix"); });
    if (!r) return Failed{r.error().message};
    found = *r;
  }
  if (!found && !thread.is_undecided()) {
    std::string agent(agent_id);
    if (prefix) found = session_grant_exists({grant_thread(thread), agent, *prefix, "command-prefix"});
    if (!found && same) found = session_grant_exists({grant_thread(thread), agent, red, "command-exact"});
  }
  if (found) return allow_reply();
  return ask(core, agent_id, thread, std::move(request));
}

PermissionVerdict tool_request(core::Core& core, std::string_view agent_id, ThreadSelector thread,
                               ApprovalRequest request) {
  if (request.kind == "file" && request.rule_kind.empty()) {
    auto agent = core::get_agent(core, agent_id);
    std::string workspace = agent ? agent->workspace : std::string();
    std::string work_dir = thread.is_undecided() ? workspace : thread_workdir(core, workspace, thread);
    auto kind = file_rule_kind(work_dir, request.detail);
    if (!kind) return ask(core, agent_id, thread, std::move(request));
    request.rule_kind = std::move(*kind);
  }
  if (is_command_rule_kind(request.rule_kind)) return ask(core, agent_id, thread, std::move(request));
  std::string title = truncate_to_string(rt::redact_secrets(request.title), 200);
  auto r = core.with_db([&](sqlite::Database& db) { return rule_exists(db, agent_id, title, request.rule_kind); });
  if (!r) return Failed{r.error().message};
  if (*r) return allow_reply();
  if (!thread.is_undecided() &&
      session_grant_exists({grant_thread(thread), std::string(agent_id), title, request.rule_kind})) {
    return allow_reply();
  }
  return ask(core, agent_id, thread, std::move(request));
}

}  // namespace

Json allow_reply() { return Json{{"result", Json{{"behavior", "allow"}}}}; }

Json deny_reply(std::string_view message) {
  Json behavior = Json::object();
  behavior["behavior"] = "deny";
  behavior["message"] = message;
  return Json{{"result", behavior}};
}

PermissionVerdict handle_permission_request(core::Core& core, std::string_view agent_id, ThreadSelector thread,
                                            ApprovalRequest request) {
  if (request.kind == "command") return command_request(core, agent_id, thread, std::move(request));
  if (request.kind == "tool" || request.kind == "file") return tool_request(core, agent_id, thread, std::move(request));
  return ask(core, agent_id, thread, std::move(request));
}

sqlite::Result<bool> rule_exists(sqlite::Database& db, std::string_view agent_id, std::string_view tool,
                                 std::string_view kind) {
  auto v = db.query_value<int64_t>(
      "SELECT EXISTS(SELECT 1 FROM approval_rules WHERE agent_id = ?1 AND tool = ?2 AND kind = ?3)", agent_id, tool,
      kind);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0) != 0;
}

bool is_command_rule_kind(std::string_view kind) { return kind == "command-exact" || kind == "command-prefix"; }

void add_session_grant(SessionGrant grant) {
  auto& g = grant_set();
  std::lock_guard lock(g.mutex);
  g.grants.insert(std::move(grant));
}

bool session_grant_exists(const SessionGrant& grant) {
  auto& g = grant_set();
  std::lock_guard lock(g.mutex);
  return g.grants.contains(grant);
}

void clear_session_grants(std::string_view agent_id) {
  auto& g = grant_set();
  std::lock_guard lock(g.mutex);
  std::erase_if(g.grants, [&](const SessionGrant& grant) { return grant.agent_id == agent_id; });
}

std::optional<std::string> file_rule_kind(std::string_view work_dir, std::string_view file_path) {
  if (work_dir.empty() || work_dir.front() != '/' || file_path.empty()) return std::nullopt;
  std::string folder = normalize_path(work_dir);
  std::string target = normalize_path(join_path(folder, file_path));
  if (!is_strictly_inside(target, folder)) return std::nullopt;
  return std::string(kFolderKind) + folder;
}

std::optional<std::string> json_find_string(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> split_simple_command(std::string_view command) {
  if (command.find_first_of(";&|<>`$(){}\\\n\r") != std::string_view::npos) return std::nullopt;
  std::vector<std::string> words;
  std::string word;
  for (char c : command) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> normalize_allowed_commands(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    if (out.size() >= 50) break;
    auto normal = approvals::validate_allowed_command(entry);
    if (!normal || !seen.insert(*normal).second) continue;
    out.push_back(std::move(*normal));
  }
  return out;
}

}  // namespace pellakin::approvals
