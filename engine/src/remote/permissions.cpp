#include "engine/src/remote/permissions.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <nlohmann/json.hpp>
#include <stdexcept>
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

// How a device command is checked beyond its row's flag: by its name, looked up once a call.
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

// Every command a device may call with its rule, in an open-addressed table built once from the
// command table: a call's lookup hashes its name once and mostly compares one entry.
struct RuleSlot {
  std::string_view name;
  Rule rule = Rule::not_listed;
};
constexpr std::size_t rule_slots = 512;
using RuleTable = std::array<RuleSlot, rule_slots>;

RuleTable make_rule_table() {
  RuleTable slots{};
  auto slot_of = [&](std::string_view name) -> RuleSlot& {
    std::size_t i = name_hash(name) % rule_slots;
    while (!slots[i].name.empty() && slots[i].name != name) i = (i + 1) % rule_slots;
    return slots[i];
  };
  for (const auto& row : dispatch::command_table()) {
    auto name = row.name;
    if (row.has(dispatch::RowFlag::device)) slot_of(name) = {name, Rule::plain};
    else if (row.has(dispatch::RowFlag::device_on_serve)) slot_of(name) = {name, Rule::sign_in};
  }
  for (auto [name, rule] : special_rules) {
    RuleSlot& slot = slot_of(name);
    if (slot.rule != Rule::plain) throw std::logic_error("a special rule for a command off the device list");
    slot.rule = rule;
  }
  return slots;
}

const RuleTable& rule_table() {
  static const RuleTable table = make_rule_table();
  return table;
}

Rule rule_of(std::string_view cmd) {
  const RuleTable& table = rule_table();
  for (std::size_t i = name_hash(cmd) % rule_slots; !table[i].name.empty(); i = (i + 1) % rule_slots)
    if (table[i].name == cmd) return table[i].rule;
  return Rule::not_listed;
}

}  // namespace

std::string_view device_limit(std::string_view cmd) {
  switch (rule_of(cmd)) {
    case Rule::not_listed: return "owner only";
    case Rule::goal_export: return "devices: a new file in the exports folder only";
    default: return {};
  }
}

namespace {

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
    if (row && row->kind() == dispatch::Handler::Form::refused) return Allowed{std::move(args)};
  }
  // 2. and 3. The device list, with arguments as an object.
  if (rule == Rule::not_listed || !object_or_null) return refuse(core, r, Refusal::denied);

  bool rights = r.remote_allow_computer && r.device_allow_computer;
  if (rule == Rule::set_settings) {
    // 4. A setting a device may not set may be sent back as it stands (a settings page sends the
    // whole record), and the command then checks it as it checks the owner's; any other value is
    // refused, with and without computer rights, so an ok answers only what was applied.
    auto current = core.with_db([](sqlite::Database& db) { return db::read_settings(db); });
    Json now = current ? db::settings_json(*current) : Json::object();
    for (const db::SettingField& f : db::setting_fields()) {
      if (f.device_may_set) continue;
      std::string k(f.field.key);
      if (!args.is_object() || !args.contains(k)) continue;
      if (!now.contains(k) || args[k] != now[k]) return refuse(core, r, Refusal::denied);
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
