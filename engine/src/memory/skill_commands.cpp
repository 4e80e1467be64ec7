#include "engine/src/memory/skill_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/core/stable_sort.hpp"
#include "base/fs/file_info.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_json.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/memory/skill_fetch.hpp"
#include "engine/src/memory/skill_sources.hpp"
#include "engine/src/memory/skill_workspace.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"

namespace pellakin::memory {
namespace {

namespace cmdfs = std::filesystem;
using dispatch::CommandReply;

bool is_folder(const cmdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<SkillInfo> list_skill_folder(const cmdfs::path& folder, std::string_view label) {
  std::vector<SkillInfo> skills;
  for (const auto& name : fs::folder_names(folder)) {
    if (text::lossy_utf8(name).starts_with('.')) continue;
    struct stat st {};
    if (::lstat((folder / name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto info = read_skill(folder / name, label);
    if (!info) continue;
    if (text::lossy_utf8(cmdfs::path(info->path).filename().string()) != info->name) continue;
    skills.push_back(std::move(*info));
  }
  stable_sort_by(skills, [](const SkillInfo& a, const SkillInfo& b) { return a.name < b.name; });
  return skills;
}

cmdfs::path claude_home_dir(const core::Core& core) {
  cmdfs::path parent = core.claude_projects_dir.parent_path();
  return parent.empty() ? core.claude_projects_dir : parent;
}

Status delete_library_skill(core::Core& core, const std::string& name) {
  if (valid_skill_name(name)) {
    const cmdfs::path folder = skill_library_dir(core.data_dir) / name;
    if (is_folder(folder)) {
      std::error_code ec;
      cmdfs::remove_all(folder, ec);
      if (ec) return fail(ec.message());
      return {};
    }
    if (is_folder(claude_home_dir(core) / "skills" / name)) return fail("Home skills are read-only");
  }
  return fail("Unknown skill: " + text::quoted_value(name));
}

rt::Task<CommandReply> list_skills_command(dispatch::CommandContext ctx, dispatch::MaybeAgentRequest r) {
  auto body = [core = ctx.core, agent_id = std::move(r.agent_id)]() -> CommandReply {
    if (!agent_id) {
      std::vector<SkillInfo> skills = list_skill_folder(skill_library_dir(core->data_dir), "library");
      std::vector<SkillInfo> home = list_skill_folder(claude_home_dir(*core) / "skills", "home");
      skills.insert(skills.end(), std::make_move_iterator(home.begin()), std::make_move_iterator(home.end()));
      return skill_list_json(skills);
    }
    auto agent = core::get_agent(*core, *agent_id);
    if (!agent) return fail("agent not found");
    const cmdfs::path workspace = agent->workspace;
    if (!workspace_symlink_check(workspace, ".claude/skills")) return std::string("[]");
    return skill_list_json(list_skill_folder(workspace / ".claude" / "skills", "agent"));
  };
  co_return co_await rt::run_blocking(body);
}

rt::Task<CommandReply> import_skill_command(dispatch::CommandContext ctx, dispatch::PathRequest r) {
  auto body = [core = ctx.core, path = std::move(r.path)]() -> CommandReply {
    // "~" is not expanded and relative paths are not taken.
    if (!path.starts_with('/')) return fail("Invalid skill");
    return skill_info_reply(install_skill_folder(core->data_dir, path));
  };
  co_return co_await rt::run_blocking(body);
}

Result<dispatch::BlockingJob> delete_skill_command(const dispatch::CommandContext& ctx, dispatch::NameRequest r) {
  return dispatch::BlockingJob([core = ctx.core, name = std::move(r.name)]() -> CommandReply {
    return dispatch::take_unit_reply(delete_library_skill(*core, name));
  });
}

rt::Task<CommandReply> set_agent_skills_command(dispatch::CommandContext ctx, dispatch::AgentNamesRequest r) {
  auto body = [core = ctx.core, agent_id = std::move(r.agent_id), names = std::move(r.names)]() -> CommandReply {
    std::optional<std::string> notice;
    auto seeded = skills_seed_workspace(*core, agent_id, names, {}, &notice);
    return agent::reply_agent(std::move(seeded), notice);
  };
  co_return co_await rt::run_blocking(body);
}

Result<dispatch::BlockingJob> list_skill_sources_command(const dispatch::CommandContext& ctx, const dispatch::Args&) {
  return dispatch::BlockingJob([core = ctx.core]() -> CommandReply {
    auto sources = load_skill_sources(*core);
    if (!sources) return std::unexpected(sources.error());
    return skill_sources_json(*sources);
  });
}

Result<dispatch::BlockingJob> add_skill_source_command(const dispatch::CommandContext& ctx, AddSkillSourceRequest r) {
  return dispatch::BlockingJob([core = ctx.core, url = std::move(r.url), label = std::move(r.label)]() -> CommandReply {
    auto added = add_skill_source(*core, url, label);
    if (!added) return std::unexpected(added.error());
    std::string out;
    write_skill_source_json(*added, out);
    return out;
  });
}

Result<dispatch::BlockingJob> remove_skill_source_command(const dispatch::CommandContext& ctx,
                                                          dispatch::TextIdRequest r) {
  return dispatch::BlockingJob([core = ctx.core, id = std::move(r.id)]() -> CommandReply {
    return dispatch::take_unit_reply(remove_skill_source(*core, id));
  });
}

rt::Task<CommandReply> browse_skill_source_command(dispatch::CommandContext ctx, dispatch::TextIdRequest r) {
  auto core = ctx.core;
  auto find = [core, id = std::move(r.id)]() { return find_skill_source(*core, id); };
  auto source = co_await rt::run_blocking(find);
  if (!source) co_return std::unexpected(source.error());
  auto fetch = skill_install_git(core, *source, true);
  auto cache = co_await std::move(fetch);
  if (!cache) co_return std::unexpected(cache.error());
  auto scan = [core, id = source->id, cache = *cache]() -> CommandReply {
    return browsed_skills_json(scan_source_skills(id, cache, skill_library_dir(core->data_dir)));
  };
  co_return co_await rt::run_blocking(scan);
}

rt::Task<CommandReply> install_source_skill_command(dispatch::CommandContext ctx, InstallSourceSkillRequest r) {
  auto core = ctx.core;
  auto find = [core, id = std::move(r.source_id)]() { return find_skill_source(*core, id); };
  auto source = co_await rt::run_blocking(find);
  if (!source) co_return std::unexpected(source.error());
  auto fetch = skill_install_git(core, *source, false);
  auto cache = co_await std::move(fetch);
  if (!cache) co_return std::unexpected(cache.error());
  auto install = [core, cache = *cache, path = std::move(r.path)]() -> CommandReply {
    auto folder = source_skill_folder(cache, path);
    if (!folder) return std::unexpected(folder.error());
    return skill_info_reply(install_skill_folder(core->data_dir, *folder));
  };
  co_return co_await rt::run_blocking(install);
}

}  // namespace pellakin::memory
