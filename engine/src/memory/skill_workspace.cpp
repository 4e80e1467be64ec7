#include "engine/src/memory/skill_workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>

#include "base/core/random.hpp"
#include "base/fs/beneath.hpp"
#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/text/quoted_value.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/memory/builtin_skills.hpp"
#include "engine/src/memory/skill_excludes.hpp"
#include "engine/src/memory/skill_library.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::memory {
namespace {

namespace wsfs = std::filesystem;

constexpr const char* kPellakinFolder = ".pellakin";
constexpr const char* kLockFile = "skills-lock.json";
// Far above what the engine writes; a bigger file in the workspace is not ours.
constexpr std::size_t kLockFileCap = 16 * 1024 * 1024;

const std::string_view kCopyRoots[] = {".claude/skills", ".agents/skills"};

std::string symlink_message(std::string_view relative) {
  return fmt::format("{} is a symlink in the workspace", relative);
}

std::string unknown_skill(std::string_view name) { return "Unknown skill: " + text::quoted_value(rt::redact_secrets(name)); }

// A folder below the workspace, reached without links: none when it is missing (or cannot be
// opened and is left for a later step to report), the link message when a link is in the way.
Result<std::optional<UniqueFd>> find_workspace_folder(int ws_fd, std::string_view relative) {
  auto fd = fs::open_folder_beneath(ws_fd, relative, false);
  if (fd) return std::optional<UniqueFd>(std::move(*fd));
  if (fd.error() == ELOOP) return fail(symlink_message(relative));
  return std::optional<UniqueFd>();
}

// The folders made lie in the user's project: they get the user's umask, not our private one.
Result<UniqueFd> make_workspace_folder(int ws_fd, std::string_view relative) {
  auto fd = fs::open_folder_beneath(ws_fd, relative, true, process::children_mode(0777), true);
  if (fd) return std::move(*fd);
  if (fd.error() == ELOOP) return fail(symlink_message(relative));
  return fail(fs::errno_text(fd.error()));
}

// The hash of ROOT/NAME read through the root's descriptor.
Result<std::string> hash_below(int root_fd, const std::string& name) {
  auto files = skill_validate_at(root_fd, name, wsfs::path(name));
  if (!files) return std::unexpected(files.error());
  auto folder = fs::open_folder_beneath(root_fd, name, false);
  if (!folder) return fail(fs::errno_text(folder.error()));
  return skill_hash_at(folder->get(), *files);
}

std::string read_lock_text(int ws_fd) {
  auto folder = fs::open_folder_beneath(ws_fd, kPellakinFolder, false);
  if (!folder) return {};
  UniqueFd fd(::openat(folder->get(), kLockFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kLockFileCap)
    return {};
  std::string text;
  char chunk[65536];
  while (text.size() <= kLockFileCap) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

Status write_lock_file(int ws_fd, const SkillLock& lock) {
  auto folder = make_workspace_folder(ws_fd, kPellakinFolder);
  if (!folder) return std::unexpected(folder.error());
  const std::string tmp = ".skills-lock-" + uuid_v4();
  const std::string text = write_skill_lock(lock);
  UniqueFd fd(::openat(folder->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(fs::errno_text(errno));
  (void)::fchmod(fd.get(), process::children_mode(0666));  // in the user's project, as the folders
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::unlinkat(folder->get(), tmp.c_str(), 0);
      return fail(fs::errno_text(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  fd.reset();
  if (::renameat(folder->get(), tmp.c_str(), folder->get(), kLockFile) != 0) {
    int err = errno;
    ::unlinkat(folder->get(), tmp.c_str(), 0);
    return fail(fs::errno_text(err));
  }
  return {};
}

struct ChosenSkill {
  std::string name;
  std::string hash;
};

// A missing built-in is written out under DATA/cache/skills/.seed-UUID and installed.
Status install_missing_builtin(const wsfs::path& data_dir, const std::string& name) {
  if (!builtin_skill_text(name)) return {};
  struct stat st {};
  if (::lstat((skill_library_dir(data_dir) / name).c_str(), &st) == 0) return {};
  const wsfs::path seed = skill_cache_root(data_dir) / (".seed-" + uuid_v4());
  Status done = write_builtin_skills(seed, {name});
  if (done) {
    auto installed = install_skill_folder(data_dir, seed / name);
    if (!installed) done = std::unexpected(installed.error());
  }
  std::error_code ec;
  wsfs::remove_all(seed, ec);
  return done;
}

}  // namespace

SkillLock parse_skill_lock(std::string_view text) {
  SkillLock lock;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return lock;
  auto skills = parsed->find("skills");
  if (skills == parsed->end()) return lock;
  if (!skills->is_object()) return {};
  for (const auto& [name, hash] : skills->items()) {
    if (!hash.is_string()) return {};
    if (valid_skill_name(name)) lock.skills[name] = hash.get<std::string>();
  }
  return lock;
}

std::string write_skill_lock(const SkillLock& lock) {
  std::string out = "{\n  \"skills\": ";
  if (lock.skills.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [name, hash] : lock.skills) {
      out += first ? "\n" : ",\n";
      first = false;
      out += "    " + json::write(Json(name)) + ": " + json::write(Json(hash));
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

Status workspace_symlink_check(const wsfs::path& workspace, std::string_view relative) {
  wsfs::path at = workspace;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    std::size_t slash = relative.find('/', pos);
    std::string_view part = relative.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!part.empty()) {
      at /= std::string(part);
      struct stat st {};
      if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(symlink_message(relative));
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return {};
}

sqlite::Result<std::optional<agent::Agent>> update_agent_skills(sqlite::Database& db, const std::string& agent_id,
                                                                const std::string& names_json) {
  auto st = db.prepare(fmt::format("UPDATE agents SET skills = ?2 WHERE id = ?1 RETURNING {}", agent::AGENT_COLUMNS));
  if (!st) return std::unexpected(st.error());
  auto row = agent::query_agent_row(*st, agent_id, names_json);
  if (!row) {
    if (agent::is_no_rows(row.error())) return std::optional<agent::Agent>();
    return std::unexpected(row.error());
  }
  return std::optional<agent::Agent>(std::move(*row));
}

Result<agent::Agent> skills_seed_workspace(core::Core& core, const std::string& agent_id,
                                           const std::vector<std::string>& names, const SeedHooks& hooks,
                                           std::optional<std::string>* notice) {
  // Seedings are rare and short: one at a time keeps two for the same workspace (or the same
  // built-in install) from swapping folders under each other.
  static std::mutex seeding;
  std::lock_guard one_at_a_time(seeding);
  auto found = core::get_agent(core, agent_id);
  if (!found) return fail("agent not found");
  const wsfs::path library = skill_library_dir(core.data_dir);

  std::vector<ChosenSkill> chosen;
  for (const auto& name : names) {
    if (std::any_of(chosen.begin(), chosen.end(), [&](const ChosenSkill& c) { return c.name == name; })) continue;
    if (!valid_skill_name(name)) return fail(unknown_skill(name));
    if (!install_missing_builtin(core.data_dir, name)) return fail(unknown_skill(name));
    auto info = read_skill(library / name, "library");
    if (!info) return fail(unknown_skill(name));
    chosen.push_back(ChosenSkill{name, info->hash});
  }

  const wsfs::path workspace = found->workspace;
  for (std::string_view relative : {kCopyRoots[0], kCopyRoots[1], std::string_view(kPellakinFolder)})
    if (auto checked = workspace_symlink_check(workspace, relative); !checked) return std::unexpected(checked.error());

  // From here on every step goes through descriptors: a link swapped in after the check above
  // is met as a link, never followed.
  std::error_code ec;
  wsfs::create_directories(workspace, ec);
  UniqueFd ws_fd(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!ws_fd) return fail(fs::errno_text(errno));

  SkillLock lock = parse_skill_lock(read_lock_text(ws_fd.get()));

  std::optional<UniqueFd> roots[2];
  for (int r = 0; r < 2; ++r) {
    auto root = find_workspace_folder(ws_fd.get(), kCopyRoots[r]);
    if (!root) return std::unexpected(root.error());
    roots[r] = std::move(*root);
  }

  struct CopyJob {
    int root;
    const ChosenSkill* skill;
  };
  std::vector<CopyJob> jobs;
  for (const auto& skill : chosen) {
    for (int r = 0; r < 2; ++r) {
      struct stat st {};
      if (!roots[r] || ::fstatat(roots[r]->get(), skill.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        jobs.push_back({r, &skill});
        continue;
      }
      auto hash = hash_below(roots[r]->get(), skill.name);
      if (hash && *hash == skill.hash) continue;
      auto recorded = lock.skills.find(skill.name);
      if (hash && recorded != lock.skills.end() && recorded->second == *hash) {
        jobs.push_back({r, &skill});
        continue;
      }
      return fail("Skill folder already exists: " + skill.name);
    }
  }
  if (hooks.after_plan) hooks.after_plan();

  for (const auto& job : jobs) {
    if (!roots[job.root]) {
      auto made = make_workspace_folder(ws_fd.get(), kCopyRoots[job.root]);
      if (!made) return std::unexpected(made.error());
      roots[job.root] = std::move(*made);
    }
    if (auto copied = replace_skill_folder_at(library / job.skill->name, roots[job.root]->get(), job.skill->name);
        !copied)
      return std::unexpected(copied.error());
  }

  for (auto it = lock.skills.begin(); it != lock.skills.end();) {
    bool still_chosen = std::any_of(chosen.begin(), chosen.end(), [&](const ChosenSkill& c) { return c.name == it->first; });
    if (still_chosen) {
      ++it;
      continue;
    }
    for (auto& root : roots) {
      if (!root) continue;
      auto hash = hash_below(root->get(), it->first);
      if (hash && *hash == it->second) fs::remove_tree_beneath(root->get(), it->first);
    }
    it = lock.skills.erase(it);
  }
  for (const auto& skill : chosen) lock.skills[skill.name] = skill.hash;

  if (auto written = write_lock_file(ws_fd.get(), lock); !written) return std::unexpected(written.error());
  // The copies and the lock are the engine's, not the project's: kept out of `git status`. A
  // repository whose exclude file cannot be written shows them, and the seeding stands; the
  // caller is told why.
  std::vector<std::string> placed;
  for (const auto& entry : lock.skills) placed.push_back(entry.first);
  if (auto excluded = exclude_skill_copies(workspace, placed); !excluded && notice)
    *notice = "The skill copies show in git's status: " + excluded.error();

  Json list = Json::array();
  for (const auto& skill : chosen) list.push_back(skill.name);
  const std::string names_json = json::write(list);
  auto updated = core.with_db([&](sqlite::Database& db) { return update_agent_skills(db, agent_id, names_json); });
  if (!updated) return fail(db::sql_error_text(updated.error()));
  if (!*updated) return fail("agent not found");
  core::emit_agent_event(core, **updated);
  return std::move(**updated);
}

}  // namespace pellakin::memory
