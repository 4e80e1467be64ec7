#pragma once
// The skills the engine ships: eleven SKILL.md texts that are part of the program.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::memory {

struct BuiltinSkill {
  std::string_view name;
  std::string_view text;  // the whole SKILL.md
};

// In catalogue order.
std::span<const BuiltinSkill> builtin_skills();
std::vector<std::string> builtin_skill_names();
// Exact, case-sensitive.
std::optional<std::string_view> builtin_skill_text(std::string_view name);

// One folder per name with its SKILL.md, written into PARENT/.tmp-UUID and then put at
// `target` (whatever was there is removed first).
Status write_builtin_skills(const std::filesystem::path& target, const std::vector<std::string>& names);

}  // namespace pellakin::memory
