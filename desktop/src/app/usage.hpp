#pragma once
// The words every Linux program answers: --help and --version, and an unknown option refused
// before anything starts. Side modes read their own options.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace pellakin::desktop {

// The exit status when the arguments were answered here (help, version: 0; an unknown option:
// 2, with the usage on `err`), nothing when the program should start. `args` excludes the
// program's path.
std::optional<int> answer_usage_words(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace pellakin::desktop
