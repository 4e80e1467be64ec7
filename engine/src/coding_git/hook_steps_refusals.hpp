#pragma once
// What the walls refused a hook, said. A hook in the walls that writes outside the runs' folders
// meets a read-only file system there, and one that connects to a socket outside them meets
// none or a refusal; its own words then name the path and git's user reads only "Read-only file
// system" or the test suite's "No such file or directory" (or nothing at all: a post-commit
// hook's failure changes nothing of the commit). The engine compares what the hook's words name
// with the host: a path whose folder the user may write, or a socket that is there, was refused
// by the walls, and the press says so in one sentence with what the user can do.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::coding_git {

// The sentence for the first path `output` (a walled hook's words) names on a line that says it
// could not be written or reached, where the host shows the walls refused it; none otherwise.
std::optional<std::string> walls_refusal(std::string_view hook, std::string_view output);

// A walled hook's write to the home that its walls kept in the agent's own layer (`layer`, the
// folder `-L HOME LAYER` hands the sandbox program) in place of the user's file: the first file
// written there since `since` outside the shared caches, said as a refused write is. None where
// the hook wrote nothing of the kind.
std::optional<std::string> layered_write(std::string_view hook, const std::string& home, const std::string& layer,
                                         std::filesystem::file_time_type since);

// What a walled hook left running (`names`, as each process named itself), which its walls
// ended before the press went on: said in one sentence, as a run's are at its turn's end.
std::string hook_left_running(std::string_view hook, const std::vector<std::string>& names);

}  // namespace pellakin::coding_git
