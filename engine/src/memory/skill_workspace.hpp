#pragma once
// An agent's chosen skills copied into its workspace (.claude/skills and .agents/skills), with
// the lock file .pellakin/skills-lock.json recording what the engine placed, so that the user's
// own and edited folders are never overwritten or removed.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::memory {

// Skill name -> the hash its copy had when the engine placed it; keys in byte order.
struct SkillLock {
  std::map<std::string, std::string> skills;
};

// A missing, unreadable or malformed file is an empty lock; keys that are not skill names are
// dropped, so no path is ever made from them.
SkillLock parse_skill_lock(std::string_view text);
std::string write_skill_lock(const SkillLock& lock);

// Each "/"-separated prefix of `relative` below the workspace examined without following links:
// the first link gives "{relative} is a symlink in the workspace"; paths that cannot be
// examined are passed over.
Status workspace_symlink_check(const std::filesystem::path& workspace, std::string_view relative);

// Under the caller's database lock.
sqlite::Result<std::optional<agent::Agent>> update_agent_skills(sqlite::Database& db, const std::string& agent_id,
                                                                const std::string& names_json);

// Tests only: called once the plan is made, before anything is copied.
struct SeedHooks {
  std::function<void()> after_plan;
};

// Applies the chosen list to the agent's workspace and row, publishes `agent://agent` and gives
// the updated agent. The workspace is walked through folder descriptors, never through a link.
// Where the copies could not be kept out of git's view (an exclude file too large to read
// whole, one behind a link), the seeding stands and `notice`, when given, gets the sentence.
Result<agent::Agent> skills_seed_workspace(core::Core& core, const std::string& agent_id,
                                           const std::vector<std::string>& names, const SeedHooks& hooks = {},
                                           std::optional<std::string>* notice = nullptr);

}  // namespace pellakin::memory
