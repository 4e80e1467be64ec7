#pragma once
// Whether a run's tool call went at a settings folder (or ".mcp.json") the walls hold read-only
// in its roots (an editor's or another agent program's): the chat is told once, since the run
// only sees a read-only file system.
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::sandbox {

// The held folder a file edit's path lies in (".vscode/settings.json", "/w/.idea/x.xml").
std::optional<std::string> settings_folder_of_path(std::string_view path);

// The held folder a shell command writes in, by its words: the folder named as a path and a
// command that writes (a redirection, tee, cp, mv, sed -i, ...). Reads are not told.
std::optional<std::string> settings_folder_written_by(std::string_view command);

// The chat's one sentence for a try at `folder`.
std::string held_settings_notice(std::string_view folder);

}  // namespace pellakin::sandbox
