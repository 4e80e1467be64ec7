#pragma once
// The sidebar commands: sections listed, created, renamed, folded, deleted and reordered, and
// the order of agents. Each body holds the database lock from its first statement to its last;
// `agent://agent` events follow once it is released.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::memory {

Result<dispatch::BlockingJob> list_sections_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
Result<dispatch::BlockingJob> create_section_command(const dispatch::CommandContext& ctx, dispatch::NameRequest r);

struct RenameSectionRequest {
  int64_t id = 0;
  std::string name;
};
inline constexpr auto rename_section_args = dispatch::arg_fields<RenameSectionRequest>({
    dispatch::arg<&RenameSectionRequest::id>("id"),
    dispatch::arg<&RenameSectionRequest::name>("name", dispatch::TextUse::system),
});
Result<dispatch::BlockingJob> rename_section_command(const dispatch::CommandContext& ctx, RenameSectionRequest r);

Result<dispatch::BlockingJob> set_section_collapsed_command(const dispatch::CommandContext& ctx,
                                                            dispatch::IdFlagRequest r);
Result<dispatch::BlockingJob> delete_section_command(const dispatch::CommandContext& ctx, dispatch::IdRequest r);

struct SetSectionParentRequest {
  int64_t id = 0;
  std::optional<int64_t> parent_id;
};
inline constexpr auto set_section_parent_args = dispatch::arg_fields<SetSectionParentRequest>({
    dispatch::arg<&SetSectionParentRequest::id>("id"),
    dispatch::arg<&SetSectionParentRequest::parent_id>("parent_id"),
});
// Moves a section under another (or to the top) within three levels; every section after.
Result<dispatch::BlockingJob> set_section_parent_command(const dispatch::CommandContext& ctx,
                                                         SetSectionParentRequest r);

struct ReorderSectionsRequest {
  std::vector<int64_t> ids;
};
inline constexpr auto reorder_sections_args =
    dispatch::arg_fields<ReorderSectionsRequest>({dispatch::arg<&ReorderSectionsRequest::ids>("ids")});
Result<dispatch::BlockingJob> reorder_sections_command(const dispatch::CommandContext& ctx, ReorderSectionsRequest r);

struct ReorderAgentsRequest {
  std::vector<std::string> ids;
};
inline constexpr auto reorder_agents_args = dispatch::arg_fields<ReorderAgentsRequest>({
    dispatch::arg<&ReorderAgentsRequest::ids>("ids", dispatch::TextUse::system),
});
Result<dispatch::BlockingJob> reorder_agents_command(const dispatch::CommandContext& ctx, ReorderAgentsRequest r);

}  // namespace pellakin::memory
