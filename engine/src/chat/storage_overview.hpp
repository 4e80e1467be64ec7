#pragma once
// Where the engine's disk space goes (workspaces, attachments, chat history, browser profiles,
// logs, caches, downloads; per agent and for the largest chats), and the clean-up of the three
// disposable kinds.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::chat {

// Directory entries one overview may pass in all.
inline constexpr uint64_t kStorageWalkBudget = 400000;

// The bytes under a path: file lengths, links never followed, unreadable entries 0. Before each
// directory entry the shared budget is consulted: at 0 that directory's walk stops, else it
// goes down by one.
uint64_t dir_size(const std::filesystem::path& path, uint64_t& budget);
// Removes a real folder (not a link to one) with everything in it and gives the bytes that went;
// anything else is left alone and gives 0.
uint64_t clear_folder(const std::filesystem::path& path);

// The overview's JSON text; database errors as their text.
Result<std::string> storage_overview_body(core::Core& core);
// {"kind","freedBytes"} for "caches", "logs" or "downloads".
Result<std::string> storage_cleanup_body(core::Core& core, std::string_view kind);

rt::Task<dispatch::CommandReply> storage_overview_command(dispatch::CommandContext ctx, dispatch::Args);
rt::Task<dispatch::CommandReply> storage_cleanup_command(dispatch::CommandContext ctx, dispatch::TextRequest r);

}  // namespace pellakin::chat
