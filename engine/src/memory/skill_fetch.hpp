#pragma once
// A skill source's files in its cache folder DATA/cache/skills/ID: the built-in skills written
// out, or a shallow git clone made within a time and a size limit and swapped in whole.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/core/core_handle.hpp"
#include "engine/src/memory/skill_sources.hpp"

namespace pellakin::memory {

struct SkillFetchLimits {
  std::chrono::seconds refresh_age{3600};
  std::chrono::milliseconds time_limit{60'000};
  std::chrono::milliseconds size_poll{500};
  uint64_t max_bytes = 200ull * 1024 * 1024;
};

// The total of regular-file bytes below the folder; links and unreadable entries count 0.
uint64_t folder_size(const std::filesystem::path& folder);

// The cache folder, fetched when missing (or, with `refresh`, when an hour old). A failed
// fetch with an earlier copy present gives that copy.
rt::Task<Result<std::filesystem::path>> skill_install_git(core::CorePtr core, SkillSource source, bool refresh,
                                                          SkillFetchLimits limits = {});

}  // namespace pellakin::memory
