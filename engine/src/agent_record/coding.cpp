#include "engine/src/agent_record/coding.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/json/member_writer.hpp"
#include "base/record/record_fields.hpp"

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

constexpr record::Field<Cleanup> cleanup_fields[] = {{"keepWhen", &Cleanup::keep_when}, {"afterDays", &Cleanup::after_days}};

constexpr record::Field<CodingScript> script_fields[] = {
    {"id", &CodingScript::id},     {"name", &CodingScript::name},
    {"command", &CodingScript::command}, {"icon", &CodingScript::icon},
    {"runOnWorktreeCreate", &CodingScript::run_on_worktree_create}, {"previewUrl", &CodingScript::preview_url},
};

Json scripts_value(const AgentCoding& c) {
  Json scripts = Json::array();
  for (const auto& s : c.scripts) scripts.push_back(record::to_json<CodingScript>(s, script_fields));
  return scripts;
}

Json cleanup_value(const AgentCoding& c) {
  return c.cleanup ? record::to_json<Cleanup>(*c.cleanup, cleanup_fields) : Json(nullptr);
}

constexpr record::Field<AgentCoding> coding_fields[] = {
    {"enabled", &AgentCoding::enabled},
    {"workspaceMode", &AgentCoding::workspace_mode},
    {"baseRef", &AgentCoding::base_ref},
    {"startFromOrigin", &AgentCoding::start_from_origin},
    {"branchPrefix", &AgentCoding::branch_prefix},
    {"setupScript", &AgentCoding::setup_script},
    {"setupAsync", &AgentCoding::setup_async},
    {"scripts", &scripts_value},
    {"checkpoints", &AgentCoding::checkpoints},
    {"interaction", &AgentCoding::interaction},
    {"terminal", &AgentCoding::terminal},
    {"editor", &AgentCoding::editor},
    {"cleanup", &cleanup_value},
    {"diffMaxBytes", &AgentCoding::diff_max_bytes},
    {"allowCommands", &AgentCoding::allow_commands},
    {"shellAccess", &AgentCoding::shell_access},
    {"isolateClaudeSettings", &AgentCoding::isolate_claude_settings},
    {"leanTools", &AgentCoding::lean_tools},
    {"reviewer", &AgentCoding::reviewer},
    {"verifyScript", &AgentCoding::verify_script},
    {"verifyMax", &AgentCoding::verify_max},
    {"verifyAuto", &AgentCoding::verify_auto},
    {"autoCompactAt", &AgentCoding::auto_compact_at},
    {"parallelRuns", &AgentCoding::parallel_runs},
    {"repoMap", &AgentCoding::repo_map},
    {"warmProcess", &AgentCoding::warm_process},
    {"sandbox", &AgentCoding::sandbox},
};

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

Json agent_coding_value(const AgentCoding& c) { return record::to_json<AgentCoding>(c, coding_fields); }

void write_agent_coding_json(const AgentCoding& c, std::string& out) {
  record::write_object<AgentCoding>(out, c, coding_fields);
}

std::string write_agent_coding(const AgentCoding& coding) { return json::write(agent_coding_value(coding)); }

AgentCoding::AgentCoding() = default;
AgentCoding::AgentCoding(const AgentCoding&) = default;
AgentCoding::AgentCoding(AgentCoding&&) noexcept = default;
AgentCoding& AgentCoding::operator=(const AgentCoding&) = default;
AgentCoding& AgentCoding::operator=(AgentCoding&&) noexcept = default;
AgentCoding::~AgentCoding() = default;

}  // namespace pellakin::agent
