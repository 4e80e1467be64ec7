#include "engine/src/agent/computer_command.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent/appended_prompt.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent/agent_patch_command.hpp"
#include "engine/src/agent/row_updates.hpp"
#include "engine/src/agent/session_cleanup.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::agent {
namespace {

constexpr std::size_t kMaxAllowedApps = 50;
constexpr std::size_t kAppNameChars = 100;

// Every key optional; null keeps the stored value.
constexpr record::Field<ComputerPatch> computer_patch_fields[] = {
    {"enabled", &ComputerPatch::enabled},
    {"mode", &ComputerPatch::mode},
    {"allowApps", &ComputerPatch::allow_apps},
    {"maxSteps", &ComputerPatch::max_steps},
    {"voiceConfirm", &ComputerPatch::voice_confirm},
    {"showCursor", &ComputerPatch::show_cursor},
    {"physicalInput", &ComputerPatch::physical_input},
    {"yieldToUser", &ComputerPatch::yield_to_user},
    {"decisionAssist", &ComputerPatch::decision_assist},
};

std::vector<std::string> normalize_app_list(const std::vector<std::string>& apps) {
  std::vector<std::string> kept;
  std::vector<std::string> folded;
  for (const auto& raw : apps) {
    std::string name = text::copy_n_chars(text::trim(raw), kAppNameChars);
    if (name.empty()) continue;
    std::string key = text::ascii_lower(name);
    if (std::find(folded.begin(), folded.end(), key) != folded.end()) continue;
    folded.push_back(std::move(key));
    kept.push_back(std::move(name));
  }
  return kept;
}

}  // namespace

Result<ComputerPatch> read_computer_patch(const Json& value) {
  ComputerPatch p;
  auto r = record::json_reader<ComputerPatch>("ComputerPatch", p, computer_patch_fields,
                                              json::fields::ArrayForm::every_field)
               .refuse_unknown_alone()
               .read(value);
  if (!r) return std::unexpected(r.error());
  return p;
}

Result<AgentComputer> merge_computer_patch(const AgentComputer& stored, const ComputerPatch& p,
                                           const std::string& provider) {
  AgentComputer c = stored;
  if (p.enabled) c.enabled = *p.enabled;
  if (p.mode) c.mode = *p.mode;
  if (p.allow_apps) c.allow_apps = *p.allow_apps;
  if (p.max_steps) c.max_steps = *p.max_steps;
  if (p.voice_confirm) c.voice_confirm = *p.voice_confirm;
  if (p.show_cursor) c.show_cursor = *p.show_cursor;
  if (p.physical_input) c.physical_input = *p.physical_input;
  if (p.yield_to_user) c.yield_to_user = *p.yield_to_user;
  if (p.decision_assist) c.decision_assist = *p.decision_assist;
  if (c.enabled && !stored.enabled && provider != "claude") return fail("Computer use is only available for Claude agents");
  c.mode = text::to_lower(text::trim(c.mode));
  if (c.mode != "smart" && c.mode != "ask" && c.mode != "allowlist") return fail("Unknown computer mode");
  c.allow_apps = normalize_app_list(c.allow_apps);
  if (c.allow_apps.size() > kMaxAllowedApps) return fail("At most 50 allowed apps");
  c.max_steps = std::clamp<uint32_t>(c.max_steps, 5, 200);
  return c;
}

Result<Agent> set_agent_computer(core::Core& core, const std::string& id, const ComputerPatch& patch) {
  auto before = agent_appended_prompt(core, id);
  auto stored = core.with_db([&](sqlite::Database& db) -> Result<Agent> {
    auto loaded = load_agent(db, id);
    if (!loaded) return fail(loaded.error().message);
    if (!*loaded) return fail("agent not found");
    auto merged = merge_computer_patch((*loaded)->computer, patch, (*loaded)->provider);
    if (!merged) return std::unexpected(merged.error());
    auto row = store_agent_computer(db, id, *merged);
    if (!row) return fail(agent_write_error(row.error()));
    return std::move(*row);
  });
  if (!stored) return stored;
  Agent agent = std::move(*stored);
  if (before) {
    if (auto reset = reset_on_instruction_change(core, id, *before)) agent = std::move(*reset);
  }
  if (!agent.computer.enabled || !agent.computer.show_cursor) core::release_computer_owner(core, id);
  core::emit_agent_event(core, agent);
  return agent;
}

Result<dispatch::BlockingJob> set_agent_computer_command(const dispatch::CommandContext& ctx, AgentPatch<ComputerPatch> r) {
  return agent_patch_command<ComputerPatch>(ctx, std::move(r), set_agent_computer);
}

}  // namespace pellakin::agent
