#include "engine/src/agent/create_agent.hpp"

#include <nlohmann/json.hpp>

#include "base/core/random.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/providers/ask_first.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent_record/folder_rules.hpp"
#include "engine/src/agent/row_updates.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/pending_run_queue.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/model_defaults.hpp"
#include "engine/src/providers/provider_resolution.hpp"
#include "engine/src/run/provider_lookup.hpp"

namespace pellakin::agent {
namespace {

int access_rank(std::string_view access) {
  for (int i = 0; i < 4; ++i) {
    if (kAccessWords[i] == access) return i;
  }
  return 3;  // an unrecognised word ranks with "full"
}

// An agent acting for itself gets no more than its own access, and "full" only from the owner.
std::string capped_access(const std::string& access, const std::optional<std::string>& requester) {
  if (!requester) return access;
  std::string out = access_rank(access) > access_rank(*requester) ? *requester : access;
  if (out != "readonly" && out != "ask" && out != "edit") out = "edit";
  return out;
}

}  // namespace

Result<std::string> check_workspace(const std::filesystem::path& data_dir, const std::string& workspace) {
  if (!workspace.starts_with('/')) return fail("workspace must be an absolute path");
  auto canonical = weakly_canonical_or_written(workspace);
  if (is_system_folder(canonical)) return fail("workspace must not be the root or a system folder");
  auto data = weakly_canonical_or_written(data_dir);
  if (is_inside_folder(canonical, data) || is_inside_folder(data, canonical)) {
    return fail("workspace must not hold or lie inside Pellakin's data");
  }
  return canonical.string();
}

Result<Agent> create_agent_record(const core::CorePtr& core, const NewAgent& request) {
  // What the doors check of these texts holds for every caller (an import, the service's
  // agents): the model and persona become program arguments, the name and workspace names.
  const struct {
    std::string_view key;
    const std::string* text;
    Status (*check)(std::string_view);
  } texts[] = {{"name", &request.name, dispatch::check_system_text},
               {"workspace", request.workspace ? &*request.workspace : nullptr, dispatch::check_system_text},
               {"model", request.model ? &*request.model : nullptr, dispatch::check_argument_text},
               {"persona", request.persona ? &*request.persona : nullptr, dispatch::check_argument_text}};
  for (const auto& t : texts) {
    if (!t.text) continue;
    if (auto ok = t.check(*t.text); !ok) return failf("{} {}", t.key, ok.error());
  }
  if (auto ok = check_agent_name(request.name); !ok) return std::unexpected(ok.error());
  std::string_view name = text::trim(request.name);
  if (!run::get_provider_spec(*core, request.provider)) return fail(providers::unknown_provider_text());
  if (auto r = check_collab(request.provider, request.collab); !r) return std::unexpected(r.error());
  std::string access = request.access.value_or("edit");
  if (auto r = check_access(access); !r) return std::unexpected(r.error());
  access = capped_access(access, request.requested_by_access);
  auto ask = providers::check_ask_first(request.provider, access, [&] { return run::get_provider_spec(*core, request.provider); });
  if (!ask) return std::unexpected(ask.error());
  if (auto model = clean_optional_text(request.model)) {
    auto why = core->with_db([&](sqlite::Database& db) { return run::model_not_offered(db, request.provider, *model); });
    if (why) return fail(std::move(*why));
  }
  std::optional<BackupModels> backups;
  if (request.backup_models) {
    auto b = normalize_backup_models(*request.backup_models, request.provider);
    if (!b) return std::unexpected(b.error());
    if (auto why = run::backup_model_refused(*b)) return fail(std::move(*why));
    backups = std::move(*b);
  }
  std::optional<std::string> effort;
  if (request.effort) {
    auto e = parse_effort(*request.effort);
    if (!e) return std::unexpected(e.error());
    effort = std::move(*e);
  }

  std::string id = uuid_v4();
  std::string workspace;
  if (request.walled_in) {
    workspace = request.walled_in->folder;
  } else if (request.workspace && !text::trim(*request.workspace).empty()) {
    auto checked = check_workspace(core->data_dir, *request.workspace);
    if (!checked) return std::unexpected(checked.error());
    workspace = std::move(*checked);
  } else {
    workspace = (core->data_dir / "workspaces" / id).string();
  }
  std::error_code ec;
  std::filesystem::create_directories(workspace, ec);
  if (ec) return fail(ec.message());

  Agent agent = run::new_agent_record(id, request.provider, clean_optional_text(request.model));
  agent.name = rt::redact_secrets(name);
  agent.workspace = workspace;
  agent.access = access;
  agent.persona = clean_optional_text(request.persona);
  if (agent.persona) agent.persona_writer_reach = request.persona_writer_reach;
  agent.collab = request.collab.value_or(false);
  agent.backup_models = std::move(backups);
  agent.effort = std::move(effort);
  agent.fast_mode = request.fast_mode.value_or(false);
  if (request.walled_in) {
    agent.coding.enabled = true;
    agent.coding.sandbox = true;
    agent.coding.workspace_mode = "project";
  }

  auto stored = core->with_db([&](sqlite::Database& db) -> Result<Agent> {
    agent.context_window = run::context_window_for(db, agent.provider, agent.model);
    if (auto r = insert_agent_row(db, agent); !r) return fail(r.error().message);
    if (request.walled_in) {
      if (auto r = store_agent_coding(db, agent.id, agent.coding); !r) return fail(agent_write_error(r.error()));
      if (auto r = store_agent_git(db, agent.id, {*request.walled_in}); !r) return fail(r.error().message);
    }
    auto row = store_agent_savers(db, agent.id, default_agent_savers());
    if (!row) return fail(agent_write_error(row.error()));
    return std::move(*row);
  });
  if (!stored) return stored;
  core::spawn_run_queue(*core, stored->id);
  if (stored->collab) core->start_ipc_server(core);
  return stored;
}

Result<dispatch::BlockingJob> create_agent_command(const dispatch::CommandContext& ctx, NewAgent request) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, request = std::move(request)]() -> dispatch::CommandReply {
    auto made = create_agent_record(core, request);
    std::optional<std::string> notice;
    if (made) notice = other_users_folder(made->workspace);
    return reply_agent(std::move(made), notice);
  });
}

}  // namespace pellakin::agent
