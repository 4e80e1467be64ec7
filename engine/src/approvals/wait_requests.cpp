#include "engine/src/approvals/wait_requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/approvals/permission.hpp"
#include "engine/src/approvals/thread_choice.hpp"
#include "engine/src/approvals/truncate.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/request_members.hpp"
#include "engine/src/mcp/tool_modes.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::approvals {
namespace {

const Json* member(const Json& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// False when present with the wrong type.
bool read_text(const Json& o, std::string_view key, std::string& out) {
  const Json* v = member(o, key);
  if (!v || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

Json error_reply(std::string_view text) { return Json{{"error", text}}; }

// The servers granted to the agent, by name; none on a database error.
// Nothing when the servers cannot be read.
std::optional<std::vector<mcp::McpServer>> agent_servers(core::Core& core, const agent::Agent& agent) {
  auto all = core.with_db([&](sqlite::Database& db) { return mcp::load_mcp_servers_locked(db); });
  std::vector<mcp::McpServer> out;
  if (!all) return std::nullopt;
  for (auto& s : *all)
    if (std::find(agent.mcp_server_ids.begin(), agent.mcp_server_ids.end(), s.id) != agent.mcp_server_ids.end())
      out.push_back(std::move(s));
  return out;
}

std::string request_kind(std::string_view tool) {
  if (tool == "Bash") return "command";
  if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit") return "file";
  return "tool";
}

WaitStart from_verdict(PermissionVerdict verdict) {
  if (auto* reply = std::get_if<Json>(&verdict)) return std::move(*reply);
  if (auto* failed = std::get_if<Failed>(&verdict)) return error_reply(failed->text);
  return std::move(std::get<PendingApproval>(verdict));
}

WaitStart begin_prompt(core::Core& core, const PermissionPrompt& prompt) {
  auto decision = decide_permission_prompt(core, prompt);
  if (decision.kind == PromptDecision::Kind::allow) return allow_reply();
  if (decision.kind == PromptDecision::Kind::deny) return deny_reply(decision.text);

  ApprovalRequest request;
  request.title = decision.text;
  request.kind = request_kind(prompt.tool);
  std::optional<std::string> detail;
  if (request.kind == "command") detail = json_find_string(prompt.input, {"command"});
  else if (request.kind == "file") detail = json_find_string(prompt.input, {"file_path", "notebook_path", "path"});
  request.detail = detail ? *detail : json::write_sorted(prompt.input);
  auto thread = core.with_db([&](sqlite::Database& db) { return running_task_thread(db, prompt.agent, prompt.task); });
  return from_verdict(handle_permission_request(core, prompt.agent, thread, std::move(request)));
}

WaitStart begin_question(core::Core& core, const Question& q) {
  std::string question(text::trim(q.question));
  if (question.empty()) return error_reply("question must not be blank");
  auto thread = core.with_db([&](sqlite::Database& db) { return running_task_thread(db, q.agent, q.task); });
  std::string_view first = question;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  if (first.ends_with('\r')) first.remove_suffix(1);
  ApprovalRequest request;
  request.title = truncate_to_string(text::trim(first), 200);
  request.detail = question != request.title ? question : std::string();
  // Redacted before the cut, so a cut never leaves the start of a secret behind.
  for (const auto& option : q.options) {
    if (request.options.size() >= 20) break;
    std::string cleaned = truncate_to_string(text::trim(rt::redact_secrets(option)), 200);
    if (!text::trim(cleaned).empty()) request.options.push_back(std::move(cleaned));
  }
  request.kind = "question";
  auto pending = ask_approval(core, q.agent, thread, true, std::move(request));
  if (!pending) return error_reply(pending.error());
  return std::move(*pending);
}

}  // namespace

Result<WaitRequest> wait_request_from(const Json& o) {
  std::string op;
  if (!o.is_object() || !read_text(o, "op", op) || (op != "approval" && op != "ask_user"))
    return fail("invalid request");
  const dispatch::RequestMembers members(o, op);
  auto agent = members.text("agent");
  if (!agent) return std::unexpected(agent.error());
  if (op == "approval") {
    PermissionPrompt p;
    p.agent = std::move(*agent);
    auto tool = members.text("tool");
    if (!tool) return std::unexpected(tool.error());
    p.tool = std::move(*tool);
    auto task = members.opt_i64("task");
    if (!task) return std::unexpected(task.error());
    p.task = *task;
    if (const Json* input = member(o, "input")) p.input = *input;
    return p;
  }
  Question q;
  q.agent = std::move(*agent);
  auto question = members.text("question");
  if (!question) return std::unexpected(question.error());
  q.question = std::move(*question);
  auto task = members.opt_i64("task");
  if (!task) return std::unexpected(task.error());
  q.task = *task;
  if (const Json* options = member(o, "options"); options && !options->is_null()) {
    auto texts = dispatch::json_as_strings(*options);
    if (!texts) return fail(members.wrong("options", texts.error()));
    q.options = std::move(*texts);
  }
  return q;
}

PromptDecision decide_permission_prompt(core::Core& core, const PermissionPrompt& prompt) {
  using enum PromptDecision::Kind;
  auto agent = core::get_agent(core, prompt.agent);
  std::vector<mcp::McpServer> servers;
  if (agent) {
    auto loaded = agent_servers(core, *agent);
    // An outside tool is never allowed on a guess: without its server's modes the owner decides.
    if (!loaded && prompt.tool.starts_with("mcp__")) return {ask, prompt.tool};
    if (loaded) servers = std::move(*loaded);
  }
  auto match = mcp::decisive_mcp_match(prompt.tool, servers);
  std::string title = prompt.tool;
  bool server_tool = match.has_value();
  if (match) {
    title = fmt::format("{}.{}", match->server->name, match->rest);
    if (match->mode == "deny") return {deny, fmt::format("{} is denied in Pellakin's MCP settings.", title)};
    if (match->mode == "ask") return {ask, title};
    if (match->mode == "allow") return {allow, {}};
    if (match->mode) return {ask, title};  // a mode this engine does not know never allows
    if (match->server->tools != "allow") return {ask, title};
    if (mcp::mcp_server_needs_ask(*match->server)) return {allow, {}};
    // Otherwise the agent's access decides.
  }
  std::string access = agent ? agent->access : std::string();
  if (agent && coding_wall_verdict(core, *agent, false).full_computer()) {
    // Under the full-computer wall only shell commands go to the owner; a server tool whose
    // modes leave it to the access counts as full access.
    if (!server_tool && prompt.tool == "Bash") return {ask, title};
    return {allow, {}};
  }
  if (agent && !server_tool && prompt.tool == "Bash" && ask_first_mode(*agent)) {
    bool connector = core.with_db([&](sqlite::Database& db) { return is_connector_agent(db, agent->id); });
    if (!connector) return {ask, title};
  }
  if (access == "full") return {allow, {}};
  if (access == "ask") return {ask, title};
  return {deny, fmt::format("Claude requested permissions to use {}, but you haven't granted it yet.", prompt.tool)};
}

WaitStart begin_wait_request(core::Core& core, const WaitRequest& request) {
  if (const auto* prompt = std::get_if<PermissionPrompt>(&request)) return begin_prompt(core, *prompt);
  return begin_question(core, std::get<Question>(request));
}

Json wait_reply(bool is_question, const ApprovalOutcome& outcome) {
  if (is_question) return Json{{"result", question_reply_text(outcome)}};
  return Json{{"result", permission_prompt_reply(outcome)}};
}

}  // namespace pellakin::approvals
