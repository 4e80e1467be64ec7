#include "engine/src/agent/savers_command.hpp"

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"
#include "engine/src/agent/agent_patch_command.hpp"
#include "engine/src/agent/row_updates.hpp"
#include "engine/src/agent/touched_list.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::agent {

namespace {
constexpr record::Field<SaversPatch> savers_patch_fields[] = {
    {"brevity", &SaversPatch::brevity}, {"cheapSubagents", &SaversPatch::cheap_subagents}, {"route", &SaversPatch::route}};
}  // namespace

Result<SaversPatch> read_savers_patch(const Json& value) {
  SaversPatch p;
  auto r = record::json_reader<SaversPatch>("SaversPatch", p, savers_patch_fields, json::fields::ArrayForm::every_field)
               .refuse_unknown_alone()
               .read(value);
  if (!r) return std::unexpected(r.error());
  return p;
}

Result<Agent> set_agent_savers(core::Core& core, const std::string& id, const SaversPatch& patch) {
  auto stored = core.with_db([&](sqlite::Database& db) -> Result<Agent> {
    auto loaded = load_agent(db, id);
    if (!loaded) return fail(loaded.error().message);
    if (!*loaded) return fail("agent not found");
    const AgentSavers before = (*loaded)->savers;
    AgentSavers s = before;
    if (patch.brevity) s.brevity = *patch.brevity;
    if (patch.cheap_subagents) s.cheap_subagents = *patch.cheap_subagents;
    if (patch.route) s.route = *patch.route;
    s.brevity = text::ascii_lower(text::trim(s.brevity));
    s.route = text::ascii_lower(text::trim(s.route));
    if (s.brevity != "off" && s.brevity != "brief") return fail("Unknown brevity level");
    if (s.route != "off" && s.route != "shadow" && s.route != "auto") return fail("Unknown route mode");
    auto row = store_agent_savers(db, id, s);
    if (!row) return fail(agent_write_error(row.error()));
    auto keys = changed_setting_keys("savers", agent_savers_value(before), agent_savers_value(row->savers));
    if (auto r = mark_touched(db, id, keys); !r) return fail(r.error().message);
    return std::move(*row);
  });
  if (!stored) return stored;
  core::emit_agent_event(core, *stored);
  return stored;
}

Result<dispatch::BlockingJob> set_agent_savers_command(const dispatch::CommandContext& ctx, AgentPatch<SaversPatch> r) {
  return agent_patch_command<SaversPatch>(ctx, std::move(r), set_agent_savers);
}

}  // namespace pellakin::agent
