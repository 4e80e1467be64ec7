#pragma once
// The skill rows of the command table: listing, importing and deleting library skills, an
// agent's chosen skills, and the skill sources with their browsing and installing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"
#include "engine/src/memory/skill_library.hpp"

namespace pellakin::memory {

// The skills of one folder that carry their folder's name, by name; unreadable ones left out.
std::vector<SkillInfo> list_skill_folder(const std::filesystem::path& folder, std::string_view label);
// The parent of the Claude projects folder (normally $HOME/.claude).
std::filesystem::path claude_home_dir(const core::Core& core);
// Removes DATA/skills/NAME; home skills are read-only.
Status delete_library_skill(core::Core& core, const std::string& name);

rt::Task<dispatch::CommandReply> list_skills_command(dispatch::CommandContext ctx, dispatch::MaybeAgentRequest r);
rt::Task<dispatch::CommandReply> import_skill_command(dispatch::CommandContext ctx, dispatch::PathRequest r);
Result<dispatch::BlockingJob> delete_skill_command(const dispatch::CommandContext& ctx, dispatch::NameRequest r);

rt::Task<dispatch::CommandReply> set_agent_skills_command(dispatch::CommandContext ctx, dispatch::AgentNamesRequest r);
Result<dispatch::BlockingJob> list_skill_sources_command(const dispatch::CommandContext& ctx, const dispatch::Args&);

struct AddSkillSourceRequest {
  std::string url;
  std::optional<std::string> label;
};
inline constexpr auto add_skill_source_args = dispatch::arg_fields<AddSkillSourceRequest>({
    dispatch::arg<&AddSkillSourceRequest::url>("url", dispatch::TextUse::argument),
    dispatch::arg<&AddSkillSourceRequest::label>("label"),
});
Result<dispatch::BlockingJob> add_skill_source_command(const dispatch::CommandContext& ctx, AddSkillSourceRequest r);
Result<dispatch::BlockingJob> remove_skill_source_command(const dispatch::CommandContext& ctx,
                                                          dispatch::TextIdRequest r);
rt::Task<dispatch::CommandReply> browse_skill_source_command(dispatch::CommandContext ctx, dispatch::TextIdRequest r);

struct InstallSourceSkillRequest {
  std::string source_id;
  std::string path;
};
inline constexpr auto install_source_skill_args = dispatch::arg_fields<InstallSourceSkillRequest>({
    dispatch::arg<&InstallSourceSkillRequest::source_id>("source_id", dispatch::TextUse::system),
    dispatch::arg<&InstallSourceSkillRequest::path>("path", dispatch::TextUse::system),
});
rt::Task<dispatch::CommandReply> install_source_skill_command(dispatch::CommandContext ctx,
                                                              InstallSourceSkillRequest r);

}  // namespace pellakin::memory
