#pragma once
// Where the cloudflared program is: the copy in the data folder's tools, the program named by
// PELLAKIN_CLOUDFLARED_BIN, the search path, then the usual install folders.
#include <filesystem>
#include <optional>
#include <string>

namespace pellakin::automation {

struct AutomationServerState;

// A regular file (links followed) with at least one execute bit.
bool is_usable_program(const std::filesystem::path& path);
// DATA/tools/cloudflared, where the tunnel code downloads it as well.
std::filesystem::path tools_cloudflared_path(const std::filesystem::path& data_dir);
// The first usable one; PELLAKIN_CLOUDFLARED_BIN counts only when it names a usable program,
// so a stray value cannot make any path pass for cloudflared.
std::optional<std::filesystem::path> find_cloudflared(const std::filesystem::path& data_dir);
// The path the tunnel code recorded when there is one (if usable, with no search), else the
// search above.
std::optional<std::filesystem::path> resolve_cloudflared(AutomationServerState& state);

}  // namespace pellakin::automation
