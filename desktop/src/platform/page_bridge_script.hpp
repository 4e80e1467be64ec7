#pragma once
// The page side of the bridge between a window's pages and the shell, and the token each
// top-level document's calls carry.
#include <string>

namespace pellakin::desktop {

// A fresh token for one navigation; empty when the system gives no randomness, and then the
// document gets no bridge at all rather than a guessable one.
std::string fresh_token();

// The script injected into each top-level document before its own scripts, carrying `token`.
std::string bridge_script(const std::string& token);

}  // namespace pellakin::desktop
