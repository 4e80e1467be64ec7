#pragma once
// The user's own programs the engine starts for the user (gh, the password managers' programs)
// come only from where no run can write: looked up on this path with the home's folders left out
// (rt::find_program_outside_runs), and started with it as their PATH.
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"

namespace pellakin::core {

struct Core;

// Core::user_programs_path's path, or the system's program folders where none was installed.
std::string user_program_path(const Core& core);

// A program the engine starts by the name the user gave it (the agent programs, curl, a protocol
// agent's or an MCP server's command), outside every wall or shown to a run. A name with a folder
// in it is the file the user named, taken as it stands when it can be started. A bare name is
// looked up along `search_path` without the folders a run may write first: a run could make a
// program of that name there, in a folder of the path that was missing, ahead of the user's. Only
// where none is found so is it looked up along the whole path.
std::optional<std::string> find_user_program(std::string_view name, std::string_view search_path);
// A program the user installed since the engine's start: a bare name not found along the
// engine's search path, found by find_user_program along the one its start would make now (Claude
// Code's installer makes ~/.local/bin, which was not there then). The file and that path.
struct InstalledSince {
  std::string file;
  std::string search_path;
};
std::optional<InstalledSince> find_installed_since(std::string_view name);

// find_user_program's file, or, where there is none at all, the words a start of it would fail
// with: a bare name is never started, which a lookup at the start could find elsewhere.
Result<std::string> found_user_program(std::string_view name, std::string_view search_path);

}  // namespace pellakin::core
