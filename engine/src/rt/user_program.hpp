#pragma once
// The programs the engine starts by the name the user gave them (the agent programs, curl, a
// protocol agent's or an MCP server's command), outside every wall or shown to a run.
#include <optional>
#include <string>
#include <string_view>

namespace pellakin::rt {

// A name with a folder in it is the file the user named, taken as it stands when it can be
// started. A bare name is looked up along `search_path` without the folders a run may write: a
// run could make a program of that name there, in a folder of the path that was missing, ahead
// of the user's.
std::optional<std::string> find_user_program(std::string_view name, std::string_view search_path);

}  // namespace pellakin::rt
