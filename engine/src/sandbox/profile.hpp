#pragma once
// The sandbox profile: the rule text handed to the sandbox program, with every path passed as a
// parameter ("-D Pn=path") and never written into the text itself.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {

struct ProfileParam {
  std::string name;   // "P0", "P1", ... in order of first use
  std::string value;  // an absolute path
  bool operator==(const ProfileParam&) const = default;
};

// A shared cache folder of the home that a run sees as it is but writes only in a layer of its
// agent's own ("-L folder layer"): `layer` holds `upper` and `work` (the overlay's) and `own`
// (mounted in its place where no overlay can be made).
struct CacheLayer {
  std::string folder;
  std::string layer;
  // "-H folder layer": the folder's top is held as it is (no entry made, removed or renamed
  // there), its entries written as the rules say: the home as the workspace, whose new files at
  // the top the user would look for on the host.
  bool held_top = false;
  bool operator==(const CacheLayer&) const = default;
};

struct SandboxProfile {
  std::string text;  // one rule per line, each ending in a line feed
  std::vector<ProfileParam> params;
  // Files the program writes a copy of its own of ("-C path"): state files that programs
  // outside load too.
  std::vector<std::string> own_copies;
  std::vector<CacheLayer> cache_layers;
  // Folders the program gets an empty one of its own at ("-T path"), as it does /tmp: the
  // engine's TMPDIR (SandboxRequest::own_temp_folders).
  std::vector<std::string> own_temps;
  bool operator==(const SandboxProfile&) const = default;
};

// The broad profile for a broad request of a connector agent, the standard profile otherwise.
SandboxProfile build_sandbox_profile(const SandboxRequest& req);
SandboxProfile build_standard_profile(const SandboxRequest& req);
SandboxProfile build_broad_profile(const SandboxRequest& req);

// The home's folders the standard profile lets a run write (the class's caches and claude's
// folders) where the home is not the agent's own layer: each is a layer of its own.
std::vector<std::string> home_writable_folders(const SandboxRequest& req);

// claude's stored sign-in in each of its configuration folders that lies in a layer: read from
// the user's file, never written in the layer, where a copy would go stale as the engine renews
// the sign-in outside; and a codex run's `auth.json`, which a copy in the layer would keep from
// the user's next sign-in on the host.
std::vector<std::string> layered_sign_ins(const SandboxRequest& req);

// The GnuPG folders a local agent's standard walls hide but for the public keyrings and the
// trust database (kGnupgReadableFiles), shown read-only: the home's and the one GNUPGHOME names.
// The broad walls and a connector agent's (which see little of the home) hide them whole.
std::vector<std::string> partly_hidden_gnupg_folders(const SandboxRequest& req);

// The folder name the claude program keeps a project's history under: each UTF-16 unit of the
// path that is not an ASCII letter or digit becomes "-"; more than 200 characters are cut to
// 200 (second: true), since claude then matches the folder by prefix.
std::pair<std::string, bool> claude_project_folder_name(std::string_view path);

}  // namespace pellakin::sandbox
