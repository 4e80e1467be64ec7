#pragma once
// The skill rows of the command table: listing, importing and deleting library skills, an
// agent's chosen skills, and the skill sources with their browsing and installing.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/memory/skill_library.hpp"

namespace pellakin::memory {

// The skills of one folder that carry their folder's name, by name; unreadable ones left out.
std::vector<SkillInfo> list_skill_folder(const std::filesystem::path& folder, std::string_view label);
// The parent of the Claude projects folder (normally $HOME/.claude).
std::filesystem::path claude_home_dir(const core::Core& core);
// Removes DATA/skills/NAME; home skills are read-only.
Status delete_library_skill(core::Core& core, const std::string& name);

rt::Task<dispatch::CommandReply> list_skills_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> import_skill_command(dispatch::CommandContext ctx, dispatch::Args a);
Result<dispatch::BlockingJob> delete_skill_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
rt::Task<dispatch::CommandReply> set_agent_skills_command(dispatch::CommandContext ctx, dispatch::Args a);
Result<dispatch::BlockingJob> list_skill_sources_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

Result<dispatch::BlockingJob> add_skill_source_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> remove_skill_source_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
rt::Task<dispatch::CommandReply> browse_skill_source_command(dispatch::CommandContext ctx, dispatch::Args a);
rt::Task<dispatch::CommandReply> install_source_skill_command(dispatch::CommandContext ctx, dispatch::Args a);

}  // namespace pellakin::memory
