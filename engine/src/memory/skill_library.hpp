#pragma once
// The skill library: checked, hashed skill folders under DATA/skills, the SKILL.md front
// matter, and the safe swap of a skill folder. Plain synchronous file work; callers run it on
// the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"

namespace pellakin::memory {

namespace skillfs = std::filesystem;

inline constexpr std::size_t skill_max_files = 200;
inline constexpr std::size_t skill_max_folders = 500;
inline constexpr uint64_t skill_max_bytes = 5 * 1024 * 1024;

// One regular file of a checked skill folder.
struct SkillFile {
  std::string rel;    // "/"-joined path below the skill folder ("SKILL.md" for the top file)
  skillfs::path abs;  // the file's full path
  uint64_t size = 0;  // as seen while checking
};

struct SkillInfo {
  std::string name;
  std::string description;
  std::string path;
  std::string hash;
  std::string source;
};

// 1 to 64 bytes of a-z, 0-9 and "-".
bool valid_skill_name(std::string_view name);

// The checks every skill folder passes before it is read or copied: no links, at most 500
// folders, 200 files and 5 MiB; ".git" folders skipped. The files sorted by `rel`.
Result<std::vector<SkillFile>> skill_validate(const skillfs::path& folder);
// The same for the folder `name` below an open folder, walked without following any link
// (`abs` is then the path below that folder's `base`).
Result<std::vector<SkillFile>> skill_validate_at(int parent_fd, const std::string& name, const skillfs::path& base);

// At most `size` + 1 bytes; more than `size` is "Skill is too large".
Result<std::string> read_skill_file(const SkillFile& file);
// The digest: per file rel, 0x00, the u64 big-endian length, the content; 64 hex digits.
Result<std::string> skill_hash(const std::vector<SkillFile>& files);
// The same with the files read below the open folder `folder_fd` (by `rel`, no link followed).
Result<std::string> skill_hash_at(int folder_fd, const std::vector<SkillFile>& files);

struct FrontMatter {
  std::string name;
  std::string description;
};
std::optional<FrontMatter> parse_front_matter(std::string_view text);

Result<SkillInfo> read_skill(const skillfs::path& folder, std::string_view label);

// Copies the checked source folder to ROOT/NAME through ROOT/.tmp-UUID, swapping the old copy
// out to ROOT/.old-UUID only once the whole copy is there.
Status replace_skill_folder(const skillfs::path& source, const skillfs::path& root, const std::string& name);
// The same into the open folder `root_fd` (a workspace's copy root, reached without links). The
// copy lies in the user's project: its folders and files get the modes the user's umask gives.
Status replace_skill_folder_at(const skillfs::path& source, int root_fd, const std::string& name);

// read_skill of the source, its copy into DATA/skills under the name read, and the record of
// the library copy.
Result<SkillInfo> install_skill_folder(const skillfs::path& data_dir, const skillfs::path& source);

skillfs::path skill_library_dir(const skillfs::path& data_dir);
skillfs::path skill_cache_root(const skillfs::path& data_dir);
skillfs::path skill_cache_dir(const skillfs::path& data_dir, std::string_view source_id);

// {name, description, source, path, hash}, compact.
void write_skill_info_json(const SkillInfo& info, std::string& out);
std::string skill_list_json(const std::vector<SkillInfo>& skills);
Result<std::string> skill_info_reply(Result<SkillInfo> info);

}  // namespace pellakin::memory
