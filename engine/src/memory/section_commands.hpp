#pragma once
// The sidebar commands: sections listed, created, renamed, folded, deleted and reordered, and
// the order of agents. Each body holds the database lock from its first statement to its last;
// `agent://agent` events follow once it is released.
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::memory {

Result<dispatch::BlockingJob> list_sections_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
Result<dispatch::BlockingJob> create_section_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> rename_section_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> set_section_collapsed_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> delete_section_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
// Moves a section under another (or to the top) within three levels; every section after.
Result<dispatch::BlockingJob> set_section_parent_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> reorder_sections_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);
Result<dispatch::BlockingJob> reorder_agents_command(const dispatch::CommandContext& ctx, const dispatch::Args& a);

}  // namespace pellakin::memory
