#pragma once
// The settings names held in each root, which the engine makes empty before a run where the user
// has none (the stand-ins). The sandbox program knows them too: a run's removal of an empty one
// is answered as done.
#include <array>
#include <string_view>

namespace pellakin::sandbox {

// Relative to each root: the settings folders that the user's editor and the agent programs load
// and run by themselves, held read-only as the root's claude folder is (made before the run).
inline constexpr std::array<std::string_view, 7> kRootSettingsFolders = {
    ".claude", ".vscode", ".idea", ".zed", ".codex", ".cursor", ".gemini",
};

// Relative to each root: the files of that kind, held as those folders are. claude starts the
// servers a project's ".mcp.json" names, in the user's own claude outside every wall too.
inline constexpr std::array<std::string_view, 1> kRootSettingsFiles = {".mcp.json"};
// What a missing one is made holding before the run: no server.
inline constexpr std::string_view kNoMcpServers = "{\"mcpServers\": {}}\n";

}  // namespace pellakin::sandbox
