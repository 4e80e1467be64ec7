#include "engine/src/remote/permissions.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/dispatch/table.hpp"
#include "engine/src/remote/audit.hpp"

namespace pellakin::remote {
namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 172> device_list = {
    "list_agents", "create_agent", "update_agent", "delete_agent", "duplicate_agent", "list_messages", "list_tasks",
    "send_message", "steer_message", "send_now", "cancel_task", "cancel_queued", "reorder_queued", "update_queued",
    "delete_message", "react_message", "branch_thread", "run_as_thread", "get_todos", "list_subagents", "task_timings",
    "timings_summary", "ask_side_question", "stop_all_agents", "compact_agent", "create_thread", "list_threads",
    "rename_thread", "archive_thread", "delete_thread", "mark_chat_read", "mark_chat_unread", "list_chat_reads",
    "search", "file_diff", "list_claude_sessions", "set_agent_dirs", "set_agent_coding", "set_agent_savers",
    "set_agent_cache_ttl", "set_agent_skills", "list_skills", "list_skill_sources", "list_agent_templates",
    "list_mcp_catalog", "list_models", "list_providers", "detect_local_models", "list_sections", "create_section",
    "rename_section", "delete_section", "set_section_collapsed", "set_section_parent", "reorder_sections",
    "reorder_agents", "list_memories", "add_memory", "update_memory", "delete_memory", "list_approvals",
    "answer_approval", "list_approval_rules", "delete_approval_rule", "list_usage_holds", "answer_usage_hold",
    "list_waits", "cancel_wait", "schedule_followup", "list_followups", "list_routines", "list_all_routines",
    "create_routine", "update_routine", "set_routine_enabled", "delete_routine", "run_routine_now",
    "list_routine_runs", "upcoming_runs", "list_workflows", "save_workflow", "delete_workflow", "run_workflow",
    "list_workflow_runs", "get_workflow_run", "cancel_workflow_run", "create_channel", "update_channel",
    "archive_channel", "delete_channel", "list_channels", "list_channel_messages", "post_channel_message",
    "list_channel_tasks", "stop_channel_task", "resume_channel_task", "reassign_channel_task", "get_settings",
    "set_settings", "get_platform", "read_workspace_file", "stat_workspace_paths", "list_workspace_dir",
    "search_workspace_files", "list_workspace_files", "git_status", "git_branches", "git_log", "git_diff_meta",
    "git_diff_file", "git_commit", "git_push", "git_fetch", "git_pr_create", "git_pr_view", "worktree_create",
    "worktree_remove", "swarm_status", "swarm_integrate", "cloud_status", "cloud_kill_all", "worktree_cleanup",
    "set_thread_interaction", "checkpoint_restore", "script_run", "script_stop", "list_script_runs", "script_output",
    "list_ports", "ports_watch", "terminal_open", "terminal_write", "terminal_resize", "terminal_close",
    "terminal_replay", "stage_attachment", "get_attachment", "delete_attachment", "tool_status", "usage_stats",
    "storage_overview", "activity_stats", "list_agent_processes", "stop_agent_process", "list_route_log",
    "decisions_status", "assistant_status", "voice_status", "vault_status", "vault_list", "bridge_status",
    "github_status", "list_browser_profiles", "computer_status", "computer_stop", "list_computer_log",
    "set_agent_computer", "composio_status", "composio_agent", "public_webhook_status", "goal_estimate", "goal_start",
    "goal_get", "goal_list", "goal_pause", "goal_resume", "goal_stop", "goal_edit", "goal_events", "goal_items",
    "goal_items_add", "goal_export",
};

constexpr std::string_view sign_in_commands[] = {"claude_auth_status", "claude_auth_start", "claude_auth_submit",
                                                 "claude_auth_cancel", "claude_auth_logout"};

constexpr std::string_view locked_settings[] = {"browser", "browserPath", "codingWorktreesDir", "codingEditor",
                                                "voiceEndpointUrl"};

const Json* arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}
std::optional<std::string> text_arg(const Json& args, const char* key) {
  const Json* v = arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
// A JSON number that fits a signed 64-bit integer; floats and texts do not count.
std::optional<int64_t> int_arg(const Json& args, const char* key) {
  const Json* v = arg(args, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return v->get<int64_t>();
}

template <class T>
std::optional<T> lookup(sqlite::Database& db, std::string_view sql, const auto& key) {
  auto v = db.query_value<T>(sql, key);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::string> agent_of(sqlite::Database& db, std::string_view table, int64_t id) {
  std::string sql = "SELECT agent_id FROM " + std::string(table) + " WHERE id = ?1";
  return lookup<std::string>(db, sql, id);
}

bool agent_id_reaches(core::Core& core, const std::optional<std::string>& agent) {
  if (!agent) return false;
  return core.with_db([&](sqlite::Database& db) { return agent_uses_computer(db, *agent); });
}

bool workflow_nodes_reach(sqlite::Database& db, const std::optional<std::string>& nodes_json) {
  if (!nodes_json) return false;
  auto nodes = json::parse(*nodes_json);
  return nodes && nodes_reach_computer(db, *nodes);
}

// How a device command is checked beyond the list: by its name, looked up once a call.
enum class Rule : uint8_t {
  not_listed,
  plain,
  sign_in,
  set_settings,
  answer_approval,
  set_agent_computer,
  goal_export,
  // Targets that may reach computer use, for a device without computer rights.
  agent_id,          // "agentId"
  id_agent,          // "id", an agent
  task_row,          // "taskId"
  goal_row,          // "goalId"
  routine_row,       // "id"
  routine_enabled,   // "id", unless switched off
  run_workflow,
  save_workflow,
  update_channel,
  post_channel_message,
  channel_task,
};

constexpr std::pair<std::string_view, Rule> special_rules[] = {
    {"set_settings", Rule::set_settings},
    {"answer_approval", Rule::answer_approval},
    {"set_agent_computer", Rule::set_agent_computer},
    {"goal_export", Rule::goal_export},
    {"send_message", Rule::agent_id},
    {"steer_message", Rule::agent_id},
    {"send_now", Rule::agent_id},
    {"ask_side_question", Rule::agent_id},
    {"schedule_followup", Rule::agent_id},
    {"create_routine", Rule::agent_id},
    {"goal_start", Rule::agent_id},
    {"compact_agent", Rule::id_agent},
    {"run_as_thread", Rule::task_row},
    {"answer_usage_hold", Rule::task_row},
    {"goal_edit", Rule::goal_row},
    {"goal_resume", Rule::goal_row},
    {"update_routine", Rule::routine_row},
    {"run_routine_now", Rule::routine_row},
    {"set_routine_enabled", Rule::routine_enabled},
    {"run_workflow", Rule::run_workflow},
    {"save_workflow", Rule::save_workflow},
    {"update_channel", Rule::update_channel},
    {"post_channel_message", Rule::post_channel_message},
    {"resume_channel_task", Rule::channel_task},
    {"reassign_channel_task", Rule::channel_task},
};

constexpr uint32_t name_hash(std::string_view name) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// Every listed and sign-in command with its rule, in an open-addressed table: a call's lookup
// hashes its name once and mostly compares one entry.
struct RuleSlot {
  std::string_view name;
  Rule rule = Rule::not_listed;
};
constexpr std::size_t rule_slots = 512;

constexpr auto rule_table = [] {
  std::array<RuleSlot, rule_slots> slots{};
  auto slot_of = [&](std::string_view name) -> RuleSlot& {
    std::size_t i = name_hash(name) % rule_slots;
    while (!slots[i].name.empty() && slots[i].name != name) i = (i + 1) % rule_slots;
    return slots[i];
  };
  for (auto name : device_list) slot_of(name) = {name, Rule::plain};
  for (auto name : sign_in_commands) slot_of(name) = {name, Rule::sign_in};
  for (auto [name, rule] : special_rules) {
    RuleSlot& slot = slot_of(name);
    if (slot.rule != Rule::plain) throw "a special rule for a command off the device list";
    slot.rule = rule;
  }
  return slots;
}();

Rule rule_of(std::string_view cmd) {
  for (std::size_t i = name_hash(cmd) % rule_slots; !rule_table[i].name.empty(); i = (i + 1) % rule_slots)
    if (rule_table[i].name == cmd) return rule_table[i].rule;
  return Rule::not_listed;
}

// The target check of a command without computer rights: true when it reaches computer use.
bool target_reaches_computer(core::Core& core, Rule rule, const Json& args) {
  auto by_row = [&](const char* key, std::string_view table) {
    auto id = int_arg(args, key);
    if (!id) return false;
    auto agent = core.with_db([&](sqlite::Database& db) { return agent_of(db, table, *id); });
    return agent_id_reaches(core, agent);
  };
  switch (rule) {
    case Rule::agent_id: return agent_id_reaches(core, text_arg(args, "agentId"));
    case Rule::id_agent: return agent_id_reaches(core, text_arg(args, "id"));
    case Rule::task_row: return by_row("taskId", "tasks");
    case Rule::goal_row: return by_row("goalId", "goals");
    case Rule::routine_row: return by_row("id", "routines");
    case Rule::routine_enabled: {
      const Json* enabled = arg(args, "enabled");
      if (enabled && enabled->is_boolean() && !enabled->get<bool>()) return false;
      return by_row("id", "routines");
    }
    case Rule::run_workflow:
    case Rule::save_workflow:
    case Rule::update_channel:
    case Rule::post_channel_message:
    case Rule::channel_task: break;
    default: return false;
  }
  return core.with_db([&](sqlite::Database& db) {
    switch (rule) {
      case Rule::run_workflow: {
        auto id = int_arg(args, "id");
        return id && workflow_nodes_reach(db, lookup<std::string>(db, "SELECT nodes_json FROM workflows WHERE id = ?1", *id));
      }
      case Rule::save_workflow: {
        const Json* enabled = arg(args, "enabled");
        const Json* nodes = arg(args, "nodes");
        return enabled && enabled->is_boolean() && enabled->get<bool>() && nodes && nodes_reach_computer(db, *nodes);
      }
      case Rule::update_channel: {
        if (const Json* members = arg(args, "memberIds"); members && members->is_array()) {
          return std::any_of(members->begin(), members->end(), [&](const Json& m) {
            return m.is_string() && agent_uses_computer(db, m.get<std::string>());
          });
        }
        auto id = int_arg(args, "id");
        return id && channel_reaches_computer(db, *id);
      }
      case Rule::post_channel_message: {
        auto id = int_arg(args, "channelId");
        return id && channel_reaches_computer(db, *id);
      }
      case Rule::channel_task: {
        auto id = int_arg(args, "id");
        if (!id) return false;
        auto channel = lookup<int64_t>(db, "SELECT channel_id FROM channel_tasks WHERE id = ?1", *id);
        return channel && channel_reaches_computer(db, *channel);
      }
      default: return false;
    }
  });
}

// goal_export from a device writes a new file inside the exports folder and nothing else: a
// relative path is taken inside it, the folder the file goes into must lie inside it, and nothing
// may exist at the path yet. The checked absolute path replaces the argument.
bool confine_export_path(const stdfs::path& data_dir, Json& args) {
  const Json* given = arg(args, "path");
  if (!given || !given->is_string()) return true;  // the command refuses it itself
  std::string trimmed(text::trim(given->get<std::string>()));
  if (trimmed.empty()) return true;  // "path must not be blank"
  stdfs::path root = exports_folder(data_dir);
  if (!fs::create_dirs(root, 0700)) return false;
  std::error_code ec;
  stdfs::path canonical_root = stdfs::canonical(root, ec);
  if (ec) return false;
  stdfs::path wanted = stdfs::path(trimmed).is_absolute() ? stdfs::path(trimmed) : root / trimmed;
  wanted = wanted.lexically_normal();
  stdfs::path name = wanted.filename();
  if (name.empty() || name == "." || name == "..") return false;
  stdfs::path folder = stdfs::canonical(wanted.parent_path(), ec);
  if (ec) return false;
  auto [r_end, f_it] = std::mismatch(canonical_root.begin(), canonical_root.end(), folder.begin(), folder.end());
  if (r_end != canonical_root.end()) return false;
  stdfs::path target = folder / name;
  auto status = stdfs::symlink_status(target, ec);
  if (status.type() != stdfs::file_type::not_found) return false;
  args["path"] = target.string();
  return true;
}

Refusal refuse(core::Core& core, const AuthorizeRequest& r, Refusal kind) {
  if (r.caller_writes_refusal_row) return kind;
  core.with_writer([&](sqlite::Database& db) { write_remote_audit(db, r.device_id, r.cmd, refusal_outcome(kind)); });
  return kind;
}

}  // namespace

std::string_view refusal_text(Refusal r) {
  switch (r) {
    case Refusal::gated: return "Computer use is not allowed from this device. Turn it on on the server: Settings > Remote";
    case Refusal::danger_local: return "This approval can only be answered on the computer itself";
    case Refusal::denied: break;
  }
  return "Not allowed remotely";
}

std::string_view refusal_outcome(Refusal r) {
  switch (r) {
    case Refusal::gated: return "gated";
    case Refusal::danger_local: return "danger_local";
    case Refusal::denied: break;
  }
  return "denied";
}

std::span<const std::string_view> device_commands() { return device_list; }

bool is_device_command(std::string_view cmd) {
  Rule rule = rule_of(cmd);
  return rule != Rule::not_listed && rule != Rule::sign_in;
}

bool is_device_sign_in_command(std::string_view cmd) { return rule_of(cmd) == Rule::sign_in; }

stdfs::path exports_folder(const stdfs::path& data_dir) { return data_dir / "exports"; }

bool agent_uses_computer(sqlite::Database& db, std::string_view agent_id) {
  auto v = db.query_value<std::optional<int64_t>>(
      "SELECT json_extract(computer_json, '$.enabled') FROM agents WHERE id = ?1 AND json_valid(computer_json)",
      agent_id);
  return v && *v && **v && ***v == 1;
}

bool channel_reaches_computer(sqlite::Database& db, int64_t channel_id) {
  auto v = db.query_value<int64_t>(
      "SELECT EXISTS(SELECT 1 FROM agents a WHERE json_valid(a.computer_json) "
      "AND json_extract(a.computer_json, '$.enabled') = 1 "
      "AND (a.id IN (SELECT agent_id FROM channel_members WHERE channel_id = ?1) "
      "OR a.id = (SELECT lead_agent_id FROM channels WHERE id = ?1)))",
      channel_id);
  return v && *v && **v == 1;
}

bool nodes_reach_computer(sqlite::Database& db, const Json& nodes) {
  if (!nodes.is_array()) return false;
  for (const Json& node : nodes) {
    if (!node.is_object()) continue;
    const Json* kind = arg(node, "kind");
    if (!kind || !kind->is_string() || (*kind != "message" && *kind != "agent")) continue;
    const Json* config = arg(node, "config");
    if (!config || !config->is_object()) continue;
    if (auto agent = text_arg(*config, "agentId"); agent && agent_uses_computer(db, *agent)) return true;
    if (auto channel = int_arg(*config, "channelId"); channel && channel_reaches_computer(db, *channel)) return true;
  }
  return false;
}

Authorization remote_rpc_authorize(core::Core& core, AuthorizeRequest r) {
  std::string_view cmd = r.cmd;
  bool object_or_null = r.args.is_object() || r.args.is_null();
  // A null stays null (the commands read it as an object without members): most calls carry no
  // arguments, and an empty object would be made and dropped for each.
  Json args = std::move(r.args);

  Rule rule = rule_of(cmd);
  // 1. Provider sign-in, only on the serve host.
  if (rule == Rule::sign_in) {
    if (!r.serve || !object_or_null) return refuse(core, r, Refusal::denied);
    return Allowed{std::move(args)};
  }
  // A name this build does not serve gets the dispatcher's answer, the same for every caller.
  if (rule == Rule::not_listed) {
    const auto* row = dispatch::find_command(cmd);
    if (row && row->kind == dispatch::CommandKind::Refused) return Allowed{std::move(args)};
  }
  // 2. and 3. The device list, with arguments as an object.
  if (rule == Rule::not_listed || !object_or_null) return refuse(core, r, Refusal::denied);

  bool rights = r.remote_allow_computer && r.device_allow_computer;
  if (rule == Rule::set_settings) {
    // 4. The locked settings keep their current values, with and without computer rights.
    auto current = core.with_db([](sqlite::Database& db) { return db::read_settings(db); });
    Json now = current ? db::settings_json(*current) : Json::object();
    for (auto key : locked_settings) {
      std::string k(key);
      args[k] = now.contains(k) ? now[k] : Json(nullptr);
    }
  } else if (rule == Rule::answer_approval) {
    // 5. Dangerous computer use is answered only on the Mac.
    if (auto id = int_arg(args, "id")) {
      auto kind = core.with_db(
          [&](sqlite::Database& db) { return lookup<std::string>(db, "SELECT kind FROM approvals WHERE id = ?1", *id); });
      if (kind && *kind == "computer_danger") return refuse(core, r, Refusal::danger_local);
      if (!rights && kind && kind->starts_with("computer")) return refuse(core, r, Refusal::gated);
      if (!rights) {
        bool reaches = core.with_db([&](sqlite::Database& db) {
          auto nodes = lookup<std::string>(db,
                                           "SELECT r.nodes_json FROM workflow_runs r JOIN workflow_steps s ON s.run_id = r.id "
                                           "WHERE s.approval_id = ?1 AND s.status = 'waiting' LIMIT 1",
                                           *id);
          return workflow_nodes_reach(db, nodes);
        });
        if (reaches) return refuse(core, r, Refusal::gated);
      }
    }
  } else if (rule == Rule::set_agent_computer && !rights) {
    // 6. Without rights, only switching computer use off.
    const Json* patch = arg(args, "patch");
    bool off_only = patch && patch->is_object() && patch->contains("enabled") && (*patch)["enabled"].is_boolean() &&
                    !(*patch)["enabled"].get<bool>();
    if (off_only) {
      for (const auto& [key, value] : patch->items()) {
        if (key != "enabled" && !value.is_null()) off_only = false;
      }
    }
    if (!off_only) return refuse(core, r, Refusal::gated);
  }
  if (rule == Rule::goal_export && !confine_export_path(core.data_dir, args)) return refuse(core, r, Refusal::denied);

  // 7. and 8. (the commands above have their own checks)
  if (!rights && target_reaches_computer(core, rule, args)) {
    return refuse(core, r, Refusal::gated);
  }
  return Allowed{std::move(args)};
}

}  // namespace pellakin::remote
