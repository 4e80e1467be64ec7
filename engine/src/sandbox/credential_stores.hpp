#pragma once
// The usual places credentials are kept in the home (the project's lists, Linux's own places, and
// the file a `credential.helper = store --file` line of the user's git configuration, or of the
// request's repositories', names):
// hidden from every sandboxed run of every class, its steps and its checkpoints.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/src/sandbox/request.hpp"

namespace pellakin::sandbox {

struct CredentialStores {
  std::vector<std::string> folders;  // hidden with all they hold
  std::vector<std::string> files;
};

// The container tools' registry logins (podman's, buildah's, skopeo's `login`): in the user's
// runtime folder (`runtime_dir` and /run/user/<uid>, else /run/containers/<uid>), where they
// write them, and `~/.config/containers/auth.json` and docker's old `~/.dockercfg`, which they
// read too; canonical, and a link by its own name as well. A hidden one reads as holding no
// login (exec/registry_logins.hpp), the file a link leads to and a layer's stand-in too. A
// missing one is named where a login the user makes during the run would be seen: in the home,
// and where the folder its own folder is made in is there (a missing /run/containers would shut
// /run to what the host makes later).
std::vector<std::string> container_logins(const SandboxRequest& req, const std::optional<std::string>& runtime_dir,
                                          uid_t uid);

// Full access (the broad profile's) leaves GitHub's command-line folder and git's own store
// files usable.
CredentialStores credential_stores(const SandboxRequest& req);

// The files the `store` credential helper of the user's global and system git configuration (and
// what they include) keeps passwords in when given `--file`; absolute, missing ones too.
std::vector<std::string> git_credential_store_files(const std::string& home,
                                                    const std::optional<std::string>& config_folder = {});

// What the walls hide by name in the user's folders of `req` (place_users_folders), for a run no
// wall of the engine's stands around (its program's own sandbox hides these): the credential
// stores, missing ones too, GnuPG's folder, the desktop's data and log folders, the lock folder,
// and as they are now the ssh folder's keys and the folders named like a password manager's.
std::vector<std::string> hidden_by_name(const SandboxRequest& req);

// Those of them that exist in `home` (full access aside), as the user names them ("~/.npmrc"),
// files first: what a step in the walls found missing.
std::vector<std::string> present_credential_stores(const std::string& home);

}  // namespace pellakin::sandbox
