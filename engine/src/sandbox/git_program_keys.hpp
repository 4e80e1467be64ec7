#pragma once
// The git configuration keys whose value git runs or follows: what a run must not set where the
// user's own git, outside the walls, would read it.
#include <string_view>

namespace pellakin::sandbox {

// Whether a configuration key (as `git config --name-only` prints it) names a program git may
// start, a file it reads more keys from, a transport it may run, or a program it fetches
// objects through.
bool program_naming_key(std::string_view key);

// Whether a key names a file git reads ignore or attribute lines from (`core.excludesFile`,
// `core.attributesFile`): lines there leave paths out of every status, or a change's text out of
// every diff, and no tracked file shows them.
bool hiding_key(std::string_view key);

// Whether a key rewrites the remotes' addresses (`url.<base>.insteadOf`, `.pushInsteadOf`): git
// then fetches from and pushes to wherever the key leads.
bool remote_redirect_key(std::string_view key);

}  // namespace pellakin::sandbox
