#pragma once
// The environment the engine child gets: a short list of this program's variables (the desktop
// session's among them, for the keychain and computer use) and a PATH that reaches the usual
// program folders even when the application was started without them.
#include <map>
#include <string>

namespace pellakin::desktop::runner {

// `environ`-style entries ("KEY=value", null-terminated list).
std::map<std::string, std::string> engine_env_filter(char** environment);

}  // namespace pellakin::desktop::runner
