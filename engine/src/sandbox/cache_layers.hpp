#pragma once
// The run's own layer over each shared cache of the home: the run reads what the user's tools
// downloaded, but what it writes there lands in a folder of its agent's own under the data
// folder, which no program of the user's reads, and which the agent's next runs see again.
#include <optional>
#include <string>
#include <vector>

#include "base/fs/fd.hpp"

#include "engine/src/sandbox/profile.hpp"
#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {

// The folder that holds every layer of the agent's (`<data>/cache-layers/<agent id>`), or empty
// for an id that is no plain name.
std::string cache_layers_folder(const std::string& data_folder, const std::string& agent_id);

// The folder that holds the layers the run writes in: its agent's (cache_layers_folder), or for a
// step whose walls several agents share, one of that set of agents' own
// (`<data>/cache-layers/shared-<digest of their ids>`, its file "agents" naming them), which their
// steps together see again and none of their own runs does. Empty without an agent, or where an
// id is no plain name.
std::string layers_folder(const SandboxRequest& req);

// Whether the whole home is the agent's own layer: the run reads the user's files and writes
// only its own copies. Only a local agent's standard walls, with an agent of its own, and a
// system that makes layers (not macOS).
bool home_layered(const SandboxRequest& req);

// With the home layered and a root holding it (the home as the workspace): what of the home is
// the root's own and written on the host, bound back over the layer: each entry at the home's top
// that is no dot entry or is a file git reads at its work tree's top (".gitignore"), and the git
// folders there (the home's ".git"). The other dot entries (the start files, the tools' settings)
// stay the layer's. Empty otherwise.
std::vector<std::string> home_host_entries(const SandboxRequest& req);

// With the home layered: the home, and the stores below folders the walls hold read-only (pnpm's).
// A home hidden but for some folders (the connector classes): each folder of the home the rules
// let the run write. Otherwise one layer per cache folder of kLayeredCacheFolders (the sandbox program makes one only where
// the rules let the run write that cache): none with the whole computer, none where the sandbox program cannot make
// layers (macOS), and none over a folder that holds one of the run's roots (what the run writes
// there must land in the root itself).
std::vector<CacheLayer> cache_layers(const SandboxRequest& req);

// The upper folders of the layer whose folder is `layer` (one of cache_layers' `layer`), newest
// first: the layer's `upper` and those of its agent's runs that found it held, not yet laid over
// it (upper_folders.hpp), as the agent's next run sees them. Read together they are what its runs
// wrote there.
std::vector<std::string> layer_upper_folders(const std::string& layer);

// The sandboxed run's own copies of `path`, a folder of the home, opened in the upper folders of
// the agent's layer of the home, newest first, with no link followed below an upper folder (the
// run's to make), and none below one that hides the name (removed, or a folder made anew): none
// where the runs wrote no such folder, and the engine reads `path` itself (what it reads of the
// agent program's files after or during a run, its own session's).
std::vector<UniqueFd> own_layer_folders(const std::string& data_folder, const std::string& agent_id,
                                        const std::string& home, const std::string& path);

// Removes every layer of the agent's (with the agent), and those of each set of agents it is one
// of: folders a tool made read-only (Go's module cache) are opened first; links are removed,
// never followed.
void remove_cache_layers(const std::string& data_folder, const std::string& agent_id);

// Makes each layer of the request's (cache_layers) where it is missing, private (mode 0700), with
// a shared one's file of its agents.
void make_cache_layers(const SandboxRequest& req);

}  // namespace pellakin::sandbox
