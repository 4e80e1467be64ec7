#include "engine/src/agent/coding_command.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/random.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent_record/folder_rules.hpp"
#include "engine/src/agent/agent_patch_command.hpp"
#include "engine/src/agent/row_updates.hpp"
#include "engine/src/agent/session_cleanup.hpp"
#include "engine/src/agent/touched_list.hpp"
#include "engine/src/approvals/permission.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/approvals/shell_policy.hpp"
#include "engine/src/coding_git/git_names.hpp"
#include "engine/src/approvals/allowed_command.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::agent {
namespace {

// Trimmed; blank is none; else at most 4096 bytes without NUL.
Result<std::optional<std::string>> script_text(const std::optional<std::string>& text, std::string_view label) {
  if (!text) return std::optional<std::string>();
  std::string_view t = text::trim(*text);
  if (t.empty()) return std::optional<std::string>();
  if (t.size() > 4096) return failf("{} is too long", label);
  if (t.find('\0') != std::string_view::npos) return failf("{} must not contain NUL", label);
  return std::optional<std::string>(std::string(t));
}

bool valid_branch_prefix(std::string_view p) {
  if (p.empty()) return true;
  if (p.size() > 30) return false;
  for (char c : p) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '/' || c == '-';
    if (!ok) return false;
  }
  if (p.front() == '-' || p.front() == '/' || p.front() == '.') return false;
  return p.find("..") == std::string_view::npos && p.find("//") == std::string_view::npos &&
         p.find(".lock") == std::string_view::npos;
}

bool has_control(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = text::next_code_point(s, i);
    if (cp < 32 || (cp >= 127 && cp <= 159)) return true;
  }
  return false;
}

bool valid_preview_url(std::string_view u) {
  if (!(u.starts_with("http://") || u.starts_with("https://")) || u.size() > 2048) return false;
  std::size_t i = 0;
  while (i < u.size()) {
    char32_t cp = text::next_code_point(u, i);
    if (text::is_unicode_space(cp) || cp < 32 || (cp >= 127 && cp <= 159)) return false;
  }
  return true;
}

Status check_script(CodingScript& s, const std::vector<std::string>& earlier_ids) {
  s.id = std::string(text::trim(s.id));
  if (s.id.empty()) s.id = "s-" + uuid_v4_simple().substr(0, 8);
  bool id_ok = !s.id.empty() && s.id.size() <= 40 && s.id != "setup" &&
               std::all_of(s.id.begin(), s.id.end(), [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
               });
  if (!id_ok) return fail("Invalid script id");
  if (std::find(earlier_ids.begin(), earlier_ids.end(), s.id) != earlier_ids.end()) return fail("Duplicate script id");
  s.name = std::string(text::trim(s.name));
  auto chars = text::char_count(s.name);
  if (chars < 1 || chars > 40) return fail("Script name must be 1 to 40 characters");
  if (has_control(s.name)) return fail("Script name must not contain control characters");
  s.command = std::string(text::trim(s.command));
  if (s.command.empty()) return fail("Script command must not be empty");
  if (s.command.size() > 4096) return fail("Script command is too long");
  if (s.command.find('\0') != std::string::npos) return fail("Script command must not contain NUL");
  static constexpr std::array<std::string_view, 6> icons = {"play", "test", "lint", "build", "debug", "configure"};
  if (std::find(icons.begin(), icons.end(), s.icon) == icons.end()) return fail("Unknown script icon");
  if (s.preview_url) {
    std::string_view u = text::trim(*s.preview_url);
    if (u.empty()) {
      s.preview_url.reset();
    } else {
      if (!valid_preview_url(u)) return fail("Preview URL must be an http(s) address");
      s.preview_url = std::string(u);
    }
  }
  return {};
}

struct CheckScript {
  std::string command;
  bool project_script = false;
};

// The run-end check a coding agent runs, looked up among its scripts by id, then by name.
std::optional<CheckScript> resolve_check_script(const AgentCoding& c) {
  if (!c.enabled || !c.verify_script) return std::nullopt;
  std::string_view v = text::trim(*c.verify_script);
  if (v.empty()) return std::nullopt;
  for (const auto& s : c.scripts)
    if (s.id == v) return CheckScript{s.command, true};
  for (const auto& s : c.scripts)
    if (s.name == v) return CheckScript{s.command, true};
  return CheckScript{std::string(v), false};
}

}  // namespace

Result<AgentCoding> validate_agent_coding(AgentCoding c) {
  if (c.workspace_mode != "project" && c.workspace_mode != "worktree") return fail("Invalid workspace mode");
  if (c.interaction != "default" && c.interaction != "plan") return fail("Invalid interaction mode");
  if (c.base_ref) {
    std::string_view ref = text::trim(*c.base_ref);
    if (ref.empty()) {
      c.base_ref.reset();
    } else {
      auto valid = coding_git::valid_git_ref(ref);
      if (!valid) return std::unexpected(valid.error());
      c.base_ref = std::string(ref);
    }
  }
  if (!valid_branch_prefix(c.branch_prefix)) return fail("Invalid branch prefix");
  auto setup = script_text(c.setup_script, "Setup script");
  if (!setup) return std::unexpected(setup.error());
  c.setup_script = std::move(*setup);
  if (c.editor) {
    std::string_view e = text::trim(*c.editor);
    static constexpr std::array<std::string_view, 10> editors = {"code", "cursor",   "windsurf", "zed",   "subl",
                                                                 "idea", "webstorm", "pycharm",  "fleet", "finder"};
    if (e.empty()) {
      c.editor.reset();
    } else {
      if (std::find(editors.begin(), editors.end(), e) == editors.end()) return fail("Unknown editor");
      c.editor = std::string(e);
    }
  }
  if (c.cleanup) {
    const auto& k = c.cleanup->keep_when;
    if (k != "uncommitted" && k != "any" && k != "tracked") return fail("Invalid cleanup rule");
    if (c.cleanup->after_days && (*c.cleanup->after_days < 1 || *c.cleanup->after_days > 3650)) {
      return fail("Cleanup days must be 1 to 3650");
    }
  }
  if (c.diff_max_bytes < 16384 || c.diff_max_bytes > 2097152) return fail("Diff limit must be 16 KB to 2 MB");
  if (c.shell_access != "ask" && c.shell_access != "allow-listed" && c.shell_access != "auto") {
    return fail("Invalid shell access");
  }
  if (c.allow_commands.size() > 50) return fail("At most 50 allowed commands");
  std::vector<std::string> allowed;
  for (const auto& entry : c.allow_commands) {
    auto normal = approvals::validate_allowed_command(entry);
    if (!normal) return std::unexpected(normal.error());
    if (std::find(allowed.begin(), allowed.end(), *normal) == allowed.end()) allowed.push_back(std::move(*normal));
  }
  c.allow_commands = std::move(allowed);
  if (c.verify_max < 1 || c.verify_max > 5) return fail("Check attempts must be 1 to 5");
  if (c.parallel_runs < 1 || c.parallel_runs > 6) return fail("Parallel runs must be 1 to 6");
  if (c.auto_compact_at && (!std::isfinite(*c.auto_compact_at) || *c.auto_compact_at < 0.1 || *c.auto_compact_at > 0.95)) {
    return fail("Auto-compact must be between 0.1 and 0.95");
  }
  auto verify = script_text(c.verify_script, "Check");
  if (!verify) return std::unexpected(verify.error());
  c.verify_script = std::move(*verify);
  if (c.scripts.size() > 20) return fail("Too many scripts");
  std::vector<std::string> ids;
  for (auto& s : c.scripts) {
    if (auto r = check_script(s, ids); !r) return std::unexpected(r.error());
    ids.push_back(s.id);
  }
  return c;
}

namespace {

// The folder a check command was judged in (none where no command needed judging), or its
// refusal. Judged before the database lock: the policy reads the folder on disk.
Result<std::optional<std::string>> judge_check_command(core::Core& core, const std::string& agent_id,
                                                       const AgentCoding& coding) {
  auto check = resolve_check_script(coding);
  if (!check || check->project_script) return std::optional<std::string>();
  auto agent = core::get_agent(core, agent_id);
  if (!agent) return fail("agent not found");
  auto verdict = approvals::shell_policy_check(agent->workspace, check->command,
                                               approvals::normalize_allowed_commands(coding.allow_commands));
  if (verdict.kind == approvals::ShellVerdict::Kind::ask) {
    return fail("The check must be a project script or a command the shell policy allows");
  }
  if (verdict.kind == approvals::ShellVerdict::Kind::deny) return failf("The check is not allowed: {}", verdict.message);
  return std::optional<std::string>(agent->workspace);
}

}  // namespace

Result<std::optional<Agent>> store_agent_coding_row(sqlite::Database& db, const std::string& agent_id,
                                                    const AgentCoding& coding,
                                                    const std::optional<std::string>& judged_in) {
  auto loaded = load_agent(db, agent_id);
  if (!loaded) return fail(loaded.error().message);
  if (!*loaded) return fail("agent not found");
  if (judged_in && (*loaded)->workspace != *judged_in) return std::optional<Agent>();
  const AgentCoding before = (*loaded)->coding;
  auto row = store_agent_coding(db, agent_id, coding);
  if (!row) return fail(agent_write_error(row.error()));
  auto keys = changed_setting_keys("coding", agent_coding_value(before), agent_coding_value(row->coding));
  if (auto r = mark_touched(db, agent_id, keys); !r) return fail(r.error().message);
  Agent result = std::move(*row);
  if (!before.enabled && result.coding.enabled && result.savers.route == "off") {
    auto touched = read_touched(db, agent_id);
    if (!touched) return fail(touched.error().message);
    if (std::find(touched->begin(), touched->end(), "savers.route") == touched->end()) {
      AgentSavers savers = result.savers;
      savers.route = "auto";
      auto routed = store_agent_savers(db, agent_id, savers);
      if (!routed && !is_no_rows(routed.error())) return fail(routed.error().message);
      if (routed) result = std::move(*routed);
    }
  }
  return std::optional<Agent>(std::move(result));
}

Result<Agent> set_agent_coding(core::Core& core, const std::string& agent_id, const AgentCoding& requested) {
  auto coding = validate_agent_coding(requested);
  if (!coding) return std::unexpected(coding.error());
  kill_agent_warm_processes(core, agent_id);
  // Another command may move the agent's folder between the judgement and the lock: judged again
  // in the new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto judged = judge_check_command(core, agent_id, *coding);
    if (!judged) return std::unexpected(judged.error());
    auto stored = core.with_db([&](sqlite::Database& db) { return store_agent_coding_row(db, agent_id, *coding, *judged); });
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) continue;
    core::emit_agent_event(core, **stored);
    return std::move(**stored);
  }
  return fail("The agent's folder kept changing while its check was judged: nothing was changed. Try again.");
}

namespace {

// An agent walled in its folders whose folder belongs to another user gets nothing done there:
// said when it is set so, not first at a failed write of its run.
std::optional<std::string> sandboxed_folder_notice(core::Core& core, const Agent& agent) {
  if (!approvals::walled_in_its_folders(core, agent)) return std::nullopt;
  if (auto notice = other_users_folder(agent.workspace)) return notice;
  for (const auto& extra : agent.extra_dirs)
    if (auto notice = other_users_folder(extra)) return notice;
  return std::nullopt;
}

}  // namespace

Result<dispatch::BlockingJob> set_agent_coding_command(const dispatch::CommandContext& ctx, AgentPatch<AgentCoding> r) {
  return agent_patch_command<AgentCoding>(ctx, std::move(r), set_agent_coding, sandboxed_folder_notice);
}

}  // namespace pellakin::agent
