#pragma once
// Skill sources: the two built-in ones and the GitHub repositories the user adds (table
// `skill_sources`), and the scan of a fetched source for the skills it offers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::memory {

inline constexpr std::string_view kAnthropicSourceId = "anthropics-skills";
inline constexpr std::string_view kPellakinSourceId = "pellakin-skills";
// The canonical form of a source address: this prefix, the owner, "/", the repository.
inline constexpr std::string_view kGithubPrefix = "https://github.com/";

struct SkillSource {
  std::string id;
  std::string url;
  std::string label;
  bool builtin = false;
};

struct BrowsedSkill {
  std::string source_id;
  std::string path;  // "." for the source's top folder
  std::string name;
  std::string description;
  bool installed = false;
};

// The two built-ins, then the stored ones by creation.
Result<std::vector<SkillSource>> load_skill_sources(core::Core& core);
Result<SkillSource> find_skill_source(core::Core& core, std::string_view id);

// The trimmed address without trailing "/" and one ".git", split into owner and repository;
// nothing when it is not a GitHub repository address of the canonical shape.
struct SourceAddress {
  std::string owner;
  std::string repo;
  std::string canonical;
};
std::optional<SourceAddress> normalise_source_url(std::string_view url);
// owner-repo lower-cased with every other character as "-" (no random suffix).
std::string source_id_stem(const SourceAddress& address);

Result<SkillSource> add_skill_source(core::Core& core, std::string_view url, const std::optional<std::string>& label);
Status remove_skill_source(core::Core& core, std::string_view id);

// Breadth first from the top, at most 500 folders, ".git" and links never entered; a folder with
// a regular SKILL.md is not looked into further. Sorted by path.
std::vector<BrowsedSkill> scan_source_skills(std::string_view source_id, const std::filesystem::path& cache,
                                             const std::filesystem::path& library);

// The folder `path` names below the cache: "" and "." parts skipped, ".." or a leading "/"
// refused ("Invalid skill"), a link on the way refused ("Skill contains a symlink").
Result<std::filesystem::path> source_skill_folder(const std::filesystem::path& cache, std::string_view path);

void write_skill_source_json(const SkillSource& source, std::string& out);
std::string skill_sources_json(const std::vector<SkillSource>& sources);
std::string browsed_skills_json(const std::vector<BrowsedSkill>& skills);

}  // namespace pellakin::memory
