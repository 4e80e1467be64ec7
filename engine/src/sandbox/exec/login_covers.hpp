#pragma once
// Which covered files read as holding no registry login (registry_logins.hpp). A cover lies on
// the file a name leads to, and a login kept as a link to a file of another name
// (~/.config/containers/auth.json -> ~/.docker/config.json) is covered on a file whose own name
// says nothing of a login, while the tool still reads it by the login's name: such a file reads
// as the login's stand-in too (docker takes that object for a configuration of no login as well).
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/sandbox/exec/mount_plan.hpp"
#include "engine/src/sandbox/exec/policy.hpp"

namespace pellakin::sandbox_exec {

// Kept for this process and those it starts: the files the rules' registry logins lead to, as
// the profile names them before its paths are made canonical.
void keep_registry_login_files(const Policy& named, const FileView& files);

// Writes what a hidden registry login reads as into the new, empty file `fd`: 0, or the error
// that stopped it.
int write_no_logins(int fd);

// Whether the cover of the canonical `path` reads as holding no login.
bool covers_registry_login(std::string_view path);

}  // namespace pellakin::sandbox_exec
