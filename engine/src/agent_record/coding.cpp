#include "engine/src/agent_record/coding.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/json/member_writer.hpp"
#include "base/record/record_fields.hpp"

namespace pellakin::agent {
namespace {

constexpr record::Field<Cleanup> cleanup_fields[] = {{"keepWhen", &Cleanup::keep_when}, {"afterDays", &Cleanup::after_days}};

constexpr record::Field<CodingScript> script_fields[] = {
    {"id", &CodingScript::id},     {"name", &CodingScript::name},
    {"command", &CodingScript::command}, {"icon", &CodingScript::icon},
    {"runOnWorktreeCreate", &CodingScript::run_on_worktree_create}, {"previewUrl", &CodingScript::preview_url},
};

Status read_cleanup(const Json& value, Cleanup& c) {
  c = Cleanup{};
  return record::json_reader<Cleanup>("Cleanup", c, cleanup_fields).read(value);
}

Status read_script(const Json& value, CodingScript& s) {
  s = CodingScript{};
  return record::json_reader<CodingScript>("CodingScript", s, script_fields).read(value);
}

Json scripts_value(const AgentCoding& c) {
  Json scripts = Json::array();
  for (const auto& s : c.scripts) scripts.push_back(record::to_json<CodingScript>(s, script_fields));
  return scripts;
}

Json cleanup_value(const AgentCoding& c) {
  return c.cleanup ? record::to_json<Cleanup>(*c.cleanup, cleanup_fields) : Json(nullptr);
}

constexpr record::Field<AgentCoding> coding_fields[] = {
    {"enabled", &AgentCoding::enabled}, {"workspaceMode", &AgentCoding::workspace_mode},
    {"baseRef", &AgentCoding::base_ref}, {"startFromOrigin", &AgentCoding::start_from_origin},
    {"branchPrefix", &AgentCoding::branch_prefix}, {"setupScript", &AgentCoding::setup_script},
    {"setupAsync", &AgentCoding::setup_async}, {"scripts", &scripts_value},
    {"checkpoints", &AgentCoding::checkpoints}, {"interaction", &AgentCoding::interaction},
    {"terminal", &AgentCoding::terminal}, {"editor", &AgentCoding::editor},
    {"cleanup", &cleanup_value}, {"diffMaxBytes", &AgentCoding::diff_max_bytes},
    {"allowCommands", &AgentCoding::allow_commands}, {"shellAccess", &AgentCoding::shell_access},
    {"isolateClaudeSettings", &AgentCoding::isolate_claude_settings}, {"leanTools", &AgentCoding::lean_tools},
    {"reviewer", &AgentCoding::reviewer}, {"verifyScript", &AgentCoding::verify_script},
    {"verifyMax", &AgentCoding::verify_max}, {"verifyAuto", &AgentCoding::verify_auto},
    {"autoCompactAt", &AgentCoding::auto_compact_at}, {"parallelRuns", &AgentCoding::parallel_runs},
    {"repoMap", &AgentCoding::repo_map}, {"warmProcess", &AgentCoding::warm_process},
    {"sandbox", &AgentCoding::sandbox},
};

// The written fields read back; the scripts and the cleanup (written as computed values) by hand.
// `sent`: what a caller sends, of which an object of no known key is refused by name.
Result<AgentCoding> read_coding(const Json& value, bool sent) {
  AgentCoding c = default_agent_coding();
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
  auto reader = record::json_reader<AgentCoding>("AgentCoding", c, coding_fields);
  reader.optional("scripts", [&](const Json& v) { return json::fields::read_list(v, c.scripts, read_script); })
      .optional("cleanup", read_cleanup_member);
  if (sent) reader.refuse_unknown_alone();
  if (auto r = reader.read(value); !r) return std::unexpected(r.error());
  return c;
}

}  // namespace

AgentCoding default_agent_coding() { return AgentCoding{}; }

Result<AgentCoding> read_agent_coding(std::string_view text) {
  if (text == "{}") return default_agent_coding();  // what most rows hold
  auto value = json::fields::parse_text(text);
  if (!value) return std::unexpected(value.error());
  return read_agent_coding_value(*value);
}

Result<AgentCoding> read_agent_coding_value(const Json& value) { return read_coding(value, false); }

// What a caller sends is read as what is stored: a key this engine lacks is skipped (a newer
// caller's setting), but a misspelt `enabled` alone would put every field at its default,
// switching coding off.
Result<AgentCoding> read_sent_agent_coding(const Json& value) { return read_coding(value, true); }

Json agent_coding_value(const AgentCoding& c) { return record::to_json<AgentCoding>(c, coding_fields); }

void write_agent_coding_json(const AgentCoding& c, std::string& out) {
  record::write_object<AgentCoding>(out, c, coding_fields);
}

std::string write_agent_coding(const AgentCoding& coding) { return json::write(agent_coding_value(coding)); }

PELLAKIN_DEFAULT_MEMBERS(AgentCoding)

}  // namespace pellakin::agent
