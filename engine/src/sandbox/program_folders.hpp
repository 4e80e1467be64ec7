#pragma once
// The folders of the home that the user's shell finds programs in: a run that could write one
// would have its program run by the user's next shell, outside.
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::sandbox {

// The search path the user's login shell sets up (its PATH after it read its start files),
// asked of that shell once per process; empty when it cannot be asked.
const std::string& login_shell_search_path();

// The absolute folders of a search path (a colon list), in its order; relative and empty ones left out.
std::vector<std::string> absolute_path_folders(std::string_view list);

// Every folder named "bin" in the home, to a bounded depth (links and node_modules not
// followed), canonical.
std::vector<std::string> home_bin_folders(const std::string& home);

// The folders of the search paths (colon lists) that lie in one of the `writable` folders, then
// every "bin" of the home when the home lies in one, then the install folders of the agent
// programs the engine starts (claude and codex as the search paths find them, claude's own
// installs under the home and what a version manager's shim there starts, and the folder of each of `agent_programs`, by its name and where it
// leads: the file itself where that folder is a writable one; in a temporary folder the install
// above each of those folders too, but above the name's own in the home) that lie in one: where
// a run could put a program that the user's next shell or the engine starts. `temps` (the
// temporary folders) count as writable for the search paths and the agent programs: a run has
// its own, but a folder there that it is shown, as those are, is the host's. Last, of
// `shown_programs` (the other programs a run is shown: its MCP servers' commands and the files
// they are given), what the run is shown of each in a temporary folder, by its name and where it
// leads, as for the agent programs (a folder given itself; a file's folder and the install above
// it, or the file where its folder is a temporary folder): the user's claude and agents without
// walls start them too. In a writable folder those stay the run's. Never the home or a writable
// folder itself; canonical, each once.
std::vector<std::string> writable_program_folders(const std::vector<const std::string*>& search_paths,
                                                  const std::string& home, const std::vector<std::string>& writable,
                                                  const std::vector<std::string>& agent_programs = {},
                                                  const std::vector<std::string>& temps = {},
                                                  const std::vector<std::string>& shown_programs = {});

}  // namespace pellakin::sandbox
