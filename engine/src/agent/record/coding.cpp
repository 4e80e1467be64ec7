#include "engine/src/agent/record/coding.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/json/member_writer.hpp"

namespace pellakin::agent {
namespace {

using json::fields::StructReader;

Status read_cleanup(const Json& value, Cleanup& c) {
  c = Cleanup{};
  return StructReader("Cleanup")
      .optional("keepWhen", [&](const Json& v) { return json::fields::read_text(v, c.keep_when); })
      .optional("afterDays", [&](const Json& v) { return json::fields::read_opt_u32(v, c.after_days); })
      .read(value);
}

Status read_script(const Json& value, CodingScript& s) {
  s = CodingScript{};
  return StructReader("CodingScript")
      .optional("id", [&](const Json& v) { return json::fields::read_text(v, s.id); })
      .optional("name", [&](const Json& v) { return json::fields::read_text(v, s.name); })
      .optional("command", [&](const Json& v) { return json::fields::read_text(v, s.command); })
      .optional("icon", [&](const Json& v) { return json::fields::read_text(v, s.icon); })
      .optional("runOnWorktreeCreate", [&](const Json& v) { return json::fields::read_bool(v, s.run_on_worktree_create); })
      .optional("previewUrl", [&](const Json& v) { return json::fields::read_opt_text(v, s.preview_url); })
      .read(value);
}

Json cleanup_value(const Cleanup& c) {
  Json o = Json::object();
  o["keepWhen"] = c.keep_when;
  o["afterDays"] = json::fields::value_or_null(c.after_days);
  return o;
}

Json script_value(const CodingScript& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["command"] = s.command;
  o["icon"] = s.icon;
  o["runOnWorktreeCreate"] = s.run_on_worktree_create;
  o["previewUrl"] = json::fields::value_or_null(s.preview_url);
  return o;
}

}  // namespace

AgentCoding default_agent_coding() { return AgentCoding{}; }

Result<AgentCoding> read_agent_coding(std::string_view text) {
  if (text == "{}") return default_agent_coding();  // what most rows hold
  auto value = json::fields::parse_text(text);
  if (!value) return std::unexpected(value.error());
  return read_agent_coding_value(*value);
}

Result<AgentCoding> read_agent_coding_value(const Json& value) {
  AgentCoding c = default_agent_coding();
  auto text = [](std::string& into) { return [&into](const Json& v) { return json::fields::read_text(v, into); }; };
  auto opt_text = [](std::optional<std::string>& into) {
    return [&into](const Json& v) { return json::fields::read_opt_text(v, into); };
  };
  auto flag = [](bool& into) { return [&into](const Json& v) { return json::fields::read_bool(v, into); }; };
  auto u32 = [](uint32_t& into) { return [&into](const Json& v) { return json::fields::read_u32(v, into); }; };
  auto read_cleanup_member = [&](const Json& v) -> Status {
    if (v.is_null()) {
      c.cleanup.reset();
      return {};
    }
    Cleanup cleanup;
    if (auto r = read_cleanup(v, cleanup); !r) return r;
    c.cleanup = std::move(cleanup);
    return {};
  };
  auto r = StructReader("AgentCoding")
               .optional("enabled", flag(c.enabled))
               .optional("workspaceMode", text(c.workspace_mode))
               .optional("baseRef", opt_text(c.base_ref))
               .optional("startFromOrigin", flag(c.start_from_origin))
               .optional("branchPrefix", text(c.branch_prefix))
               .optional("setupScript", opt_text(c.setup_script))
               .optional("setupAsync", flag(c.setup_async))
               .optional("scripts", [&](const Json& v) { return json::fields::read_list(v, c.scripts, read_script); })
               .optional("checkpoints", flag(c.checkpoints))
               .optional("interaction", text(c.interaction))
               .optional("terminal", flag(c.terminal))
               .optional("editor", opt_text(c.editor))
               .optional("cleanup", read_cleanup_member)
               .optional("diffMaxBytes", [&](const Json& v) { return json::fields::read_u64(v, c.diff_max_bytes); })
               .optional("allowCommands", [&](const Json& v) { return json::fields::read_text_list(v, c.allow_commands); })
               .optional("shellAccess", text(c.shell_access))
               .optional("isolateClaudeSettings", flag(c.isolate_claude_settings))
               .optional("leanTools", flag(c.lean_tools))
               .optional("reviewer", flag(c.reviewer))
               .optional("verifyScript", opt_text(c.verify_script))
               .optional("verifyMax", u32(c.verify_max))
               .optional("verifyAuto", flag(c.verify_auto))
               .optional("autoCompactAt", [&](const Json& v) { return json::fields::read_opt_f64(v, c.auto_compact_at); })
               .optional("parallelRuns", u32(c.parallel_runs))
               .optional("repoMap", flag(c.repo_map))
               .optional("warmProcess", flag(c.warm_process))
               .optional("sandbox", flag(c.sandbox))
               .read(value);
  if (!r) return std::unexpected(r.error());
  return c;
}

Json agent_coding_value(const AgentCoding& c) {
  Json scripts = Json::array();
  for (const auto& s : c.scripts) scripts.push_back(script_value(s));
  Json o = Json::object();
  o["enabled"] = c.enabled;
  o["workspaceMode"] = c.workspace_mode;
  o["baseRef"] = json::fields::value_or_null(c.base_ref);
  o["startFromOrigin"] = c.start_from_origin;
  o["branchPrefix"] = c.branch_prefix;
  o["setupScript"] = json::fields::value_or_null(c.setup_script);
  o["setupAsync"] = c.setup_async;
  o["scripts"] = std::move(scripts);
  o["checkpoints"] = c.checkpoints;
  o["interaction"] = c.interaction;
  o["terminal"] = c.terminal;
  o["editor"] = json::fields::value_or_null(c.editor);
  o["cleanup"] = c.cleanup ? cleanup_value(*c.cleanup) : Json(nullptr);
  o["diffMaxBytes"] = c.diff_max_bytes;
  o["allowCommands"] = json::fields::text_array(c.allow_commands);
  o["shellAccess"] = c.shell_access;
  o["isolateClaudeSettings"] = c.isolate_claude_settings;
  o["leanTools"] = c.lean_tools;
  o["reviewer"] = c.reviewer;
  o["verifyScript"] = json::fields::value_or_null(c.verify_script);
  o["verifyMax"] = c.verify_max;
  o["verifyAuto"] = c.verify_auto;
  o["autoCompactAt"] = json::fields::finite_or_null(c.auto_compact_at);
  o["parallelRuns"] = c.parallel_runs;
  o["repoMap"] = c.repo_map;
  o["warmProcess"] = c.warm_process;
  o["sandbox"] = c.sandbox;
  return o;
}

void write_agent_coding_json(const AgentCoding& c, std::string& out) {
  json::MemberWriter w(out);
  w.flag("enabled", c.enabled).text("workspaceMode", c.workspace_mode).opt_text("baseRef", c.base_ref);
  w.flag("startFromOrigin", c.start_from_origin).text("branchPrefix", c.branch_prefix);
  w.opt_text("setupScript", c.setup_script).flag("setupAsync", c.setup_async);
  if (c.scripts.empty()) {
    w.raw("scripts", "[]");
  } else {
    Json scripts = Json::array();
    for (const auto& s : c.scripts) scripts.push_back(script_value(s));
    w.value("scripts", scripts);
  }
  w.flag("checkpoints", c.checkpoints).text("interaction", c.interaction).flag("terminal", c.terminal);
  w.opt_text("editor", c.editor).value("cleanup", c.cleanup ? cleanup_value(*c.cleanup) : Json(nullptr));
  w.value("diffMaxBytes", Json(c.diff_max_bytes)).text_array("allowCommands", c.allow_commands);
  w.text("shellAccess", c.shell_access).flag("isolateClaudeSettings", c.isolate_claude_settings);
  w.flag("leanTools", c.lean_tools).flag("reviewer", c.reviewer).opt_text("verifyScript", c.verify_script);
  w.integer("verifyMax", c.verify_max).flag("verifyAuto", c.verify_auto);
  w.value("autoCompactAt", json::fields::finite_or_null(c.auto_compact_at)).integer("parallelRuns", c.parallel_runs);
  w.flag("repoMap", c.repo_map).flag("warmProcess", c.warm_process).flag("sandbox", c.sandbox);
  w.close();
}

std::string write_agent_coding(const AgentCoding& coding) { return json::write(agent_coding_value(coding)); }

AgentCoding::AgentCoding() = default;
AgentCoding::AgentCoding(const AgentCoding&) = default;
AgentCoding::AgentCoding(AgentCoding&&) noexcept = default;
AgentCoding& AgentCoding::operator=(const AgentCoding&) = default;
AgentCoding& AgentCoding::operator=(AgentCoding&&) noexcept = default;
AgentCoding::~AgentCoding() = default;

}  // namespace pellakin::agent
