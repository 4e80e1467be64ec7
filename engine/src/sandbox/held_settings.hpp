#pragma once
// Whether a run's tool call went at a settings folder (or ".mcp.json") the walls hold read-only
// in its roots (an editor's or another agent program's): the chat is told once, since the run
// only sees a read-only file system.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::sandbox {

// Where a run's paths lie: the folder a relative one starts from, the home that "~" and $HOME
// name, and the agent's folders, the only places whose settings folders are held. A name of the
// home outside them (~/.vscode, ~/.codex) is the home's: the agent's layer, or hidden.
struct RunFolders {
  std::string cwd, home;
  std::vector<std::string> roots;
};

// The held folder a file edit's path lies in (".vscode/settings.json", "/w/.idea/x.xml").
std::optional<std::string> settings_folder_of_path(std::string_view path, const RunFolders& at);

// The held folder a shell command writes in, by its words: the folder named as a path in the
// agent's folders and a command that writes (a redirection, tee, cp, mv, sed -i, ...). Reads are
// not told. A path that starts from a variable other than $HOME or $PWD counts as in them.
std::optional<std::string> settings_folder_written_by(std::string_view command, const RunFolders& at);

// The chat's one sentence for a try at `folder`.
std::string held_settings_notice(std::string_view folder);

}  // namespace pellakin::sandbox
