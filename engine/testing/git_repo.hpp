#pragma once
// Real git repositories for tests, made with the system git under a private configuration.
#include <filesystem>
#include <string>
#include <vector>

namespace pellakin::testing {

// Runs git directly (not through the engine's runner) in `folder`; fails the test on an error.
std::string git(const std::filesystem::path& folder, std::vector<std::string> args, bool must_succeed = true);

// Writes `text` to the file (parent folders made), replacing what was there.
void put_file(const std::filesystem::path& path, const std::string& text);

// A repository with one commit of `file.txt` on main.
std::filesystem::path make_repo(const std::filesystem::path& folder);

}  // namespace pellakin::testing
