#include "engine/src/agent_record/git_record.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/json/json_fields.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/folder_rules.hpp"

namespace pellakin::agent {

namespace fsys = std::filesystem;

namespace {

bool is_dir(const fsys::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_dir(const fsys::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const fsys::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A git folder holds HEAD and objects (a linked worktree's own folder has HEAD and commondir).
bool looks_like_git_folder(const fsys::path& p) { return is_dir(p) && is_file(p / "HEAD"); }

std::string canonical_text(const fsys::path& p) { return canonical_or_written(p).string(); }

std::optional<std::string> gitfile_target(const fsys::path& dot_git) {
  auto text = fs::read_file(dot_git);
  if (!text || text->size() > 4096) return std::nullopt;
  std::size_t begin = 0;
  while (begin < text->size()) {
    auto end = text->find('\n', begin);
    std::string_view line = std::string_view(*text).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (line.starts_with("gitdir:")) return std::string(text::trim(line.substr(7)));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return std::nullopt;
}

Json record_json(const GitRecord& r) {
  Json j = Json::object();
  j["workTree"] = r.work_tree;
  j["gitDir"] = r.git_dir;
  j["commonDir"] = r.common_dir;
  return j;
}

std::optional<GitRecord> record_from_json(const Json& j) {
  GitRecord r;
  if (!j.is_object()) return std::nullopt;
  auto take = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    return it != j.end() && json::fields::read_text(*it, out) && !out.empty();
  };
  if (!take("workTree", r.work_tree) || !take("gitDir", r.git_dir) || !take("commonDir", r.common_dir))
    return std::nullopt;
  return r;
}

std::optional<FolderGit> find_folder(const std::vector<FolderGit>& records, const std::string& folder) {
  for (const auto& r : records)
    if (r.folder == folder) return r;
  return std::nullopt;
}

struct AgentFolders {
  std::string workspace;
  std::vector<std::string> extra_dirs;
  std::vector<FolderGit> stored;
};

sqlite::Result<std::optional<AgentFolders>> load_agent_folders(sqlite::Database& db, std::string_view agent_id) {
  auto st = db.query("SELECT workspace, extra_dirs, git_record FROM agents WHERE id = ?1", agent_id);
  if (!st) return std::unexpected(st.error());
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return std::optional<AgentFolders>{};
  AgentFolders out;
  out.workspace = canonical_text(st->text(0));
  if (auto list = json::fields::parse_text(st->text(1))) {
    std::vector<std::string> dirs;
    if (json::fields::read_text_list(*list, dirs))
      for (const auto& d : dirs)
        if (!d.empty() && d.front() == '/') out.extra_dirs.push_back(canonical_text(d));
  }
  out.stored = folder_gits_from_text(st->text(2));
  return std::optional<AgentFolders>{std::move(out)};
}

FolderGit recorded_or_vouched(const AgentFolders& folders, const std::string& folder,
                              std::vector<std::string>& vouched) {
  if (auto found = find_folder(folders.stored, folder)) return *found;
  vouched.push_back(folder);
  return {folder, vouched_git_record(folder)};
}

sqlite::Result<void> store_records(sqlite::Database& db, std::string_view agent_id, const AgentFolders& folders,
                                   const std::vector<std::string>& fresh) {
  std::vector<FolderGit> next;
  std::vector<std::string> chosen = {folders.workspace};
  chosen.insert(chosen.end(), folders.extra_dirs.begin(), folders.extra_dirs.end());
  for (const auto& folder : chosen) {
    if (find_folder(next, folder)) continue;
    auto kept = find_folder(folders.stored, folder);
    const bool again = std::find(fresh.begin(), fresh.end(), folder) != fresh.end();
    next.push_back(kept && !again ? *kept : FolderGit{folder, resolve_git_record(folder)});
  }
  return store_agent_git(db, agent_id, next);
}

}  // namespace

sqlite::Result<void> store_agent_git(sqlite::Database& db, std::string_view agent_id,
                                     const std::vector<FolderGit>& folders) {
  auto r = db.execute("UPDATE agents SET git_record = ?2 WHERE id = ?1", agent_id, folder_gits_text(folders));
  if (!r) return std::unexpected(r.error());
  return {};
}

std::optional<GitRecord> resolve_git_record(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  std::optional<fsys::path> at = canonical_or_written(folder);
  while (at) {
    fsys::path dot_git = *at / ".git";
    if (is_dir(dot_git)) {
      if (!looks_like_git_folder(dot_git)) return std::nullopt;
      std::string git = canonical_text(dot_git);
      return GitRecord{at->string(), git, git};
    }
    if (is_file(dot_git)) {
      auto target = gitfile_target(dot_git);
      if (!target || target->empty()) return std::nullopt;
      fsys::path gd = fsys::path(*target).is_absolute() ? fsys::path(*target) : *at / *target;
      gd = gd.lexically_normal();
      if (!looks_like_git_folder(gd)) return std::nullopt;
      fsys::path common = gd;
      if (auto text = fs::read_file(gd / "commondir"); text && text->size() < 4096) {
        std::string rel(text::trim(*text));
        common = (fsys::path(rel).is_absolute() ? fsys::path(rel) : gd / rel).lexically_normal();
        if (!looks_like_git_folder(common)) return std::nullopt;
      }
      return GitRecord{at->string(), canonical_text(gd), canonical_text(common)};
    }
    if (at->parent_path() == *at) break;
    at = at->parent_path();
  }
  return std::nullopt;
}

std::optional<GitRecord> vouched_git_record(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return std::nullopt;
  fsys::path top = canonical_or_written(folder);
  fsys::path dot_git = top / ".git";
  if (!is_plain_dir(dot_git) || !looks_like_git_folder(dot_git)) return std::nullopt;
  // A `commondir` naming another folder makes it a worktree's; the sandbox's placeholder reads
  // "." (the folder itself).
  if (is_file(dot_git / "commondir")) {
    auto text = fs::read_file(dot_git / "commondir");
    if (!text || text::trim(*text) != ".") return std::nullopt;
  }
  std::string git = canonical_text(dot_git);
  return GitRecord{top.string(), git, git};
}

sqlite::Result<RecordedGit> recorded_git(sqlite::Database& db, std::string_view agent_id,
                                         std::optional<int64_t> thread_id) {
  auto loaded = load_agent_folders(db, agent_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(sqlite::Error{0, "agent not found"});
  const AgentFolders& folders = **loaded;
  RecordedGit out;
  FolderGit workspace = recorded_or_vouched(folders, folders.workspace, out.vouched);
  out.workspace = workspace;
  for (const auto& d : folders.extra_dirs) {
    if (d == folders.workspace) continue;
    out.extra_folders.push_back(recorded_or_vouched(folders, d, out.vouched));
  }
  if (!thread_id) return out;

  auto st = db.query(
      "SELECT worktree_path, worktree_git FROM threads WHERE id = ?1 AND agent_id = ?2 AND workspace_state = 'ready' "
      "AND worktree_path IS NOT NULL",
      *thread_id, agent_id);
  if (!st) return std::unexpected(st.error());
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return out;
  std::string path = canonical_text(st->text(0));
  out.workspace = {path, std::nullopt};
  if (!st->is_null(1)) {
    out.workspace.git = git_record_from_text(st->text(1));
    return out;
  }
  // A worktree from before records were kept: the engine made it inside the agent's repository,
  // so only a git folder directly in that repository's "worktrees" is taken.
  out.vouched.push_back(path);
  auto repository = workspace.git ? workspace.git : vouched_git_record(workspace.folder);
  if (!repository) return out;
  auto target = gitfile_target(fsys::path(path) / ".git");
  if (!target || !fsys::path(*target).is_absolute()) return out;
  fsys::path gd = canonical_or_written(fsys::path(*target).lexically_normal());
  if (gd.parent_path() != fsys::path(repository->common_dir) / "worktrees" || !looks_like_git_folder(gd)) return out;
  out.workspace.git = GitRecord{path, gd.string(), repository->common_dir};
  return out;
}

sqlite::Result<RecordedGit> recorded_git_for_folder(sqlite::Database& db, std::string_view agent_id,
                                                    const std::string& folder) {
  auto base = recorded_git(db, agent_id);
  if (!base) return base;
  const std::string wanted = canonical_text(folder);
  if (base->workspace.folder == wanted) return base;
  auto st = db.query(
      "SELECT id, worktree_path FROM threads WHERE agent_id = ?1 AND workspace_state = 'ready' AND "
      "worktree_path IS NOT NULL ORDER BY id",
      agent_id);
  if (!st) return std::unexpected(st.error());
  while (true) {
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) break;
    if (canonical_text(st->text(1)) == wanted) return recorded_git(db, agent_id, st->int64(0));
  }
  base->workspace = {wanted, std::nullopt};
  base->vouched.push_back(wanted);
  return base;
}

sqlite::Result<void> record_agent_git(sqlite::Database& db, std::string_view agent_id) {
  return rerecord_agent_git(db, agent_id, {});
}

sqlite::Result<void> rerecord_agent_git(sqlite::Database& db, std::string_view agent_id,
                                        const std::vector<std::string>& folders) {
  auto loaded = load_agent_folders(db, agent_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(sqlite::Error{0, "agent not found"});
  std::vector<std::string> fresh;
  for (const auto& f : folders) fresh.push_back(canonical_text(f));
  return store_records(db, agent_id, **loaded, fresh);
}

sqlite::Result<void> record_thread_git(sqlite::Database& db, int64_t thread_id) {
  auto st = db.query("SELECT agent_id, worktree_path FROM threads WHERE id = ?1 AND worktree_path IS NOT NULL", thread_id);
  if (!st) return std::unexpected(st.error());
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  if (!*step) return {};
  std::string agent_id = st->text(0);
  std::string path = canonical_text(st->text(1));
  auto agent = recorded_git(db, agent_id);
  if (!agent) return std::unexpected(agent.error());
  auto made = resolve_git_record(path);
  // The repository the worktree was made from: the one recorded for the workspace, or the plain
  // git folder made at its top since (the run's own, as the engine's git takes it there).
  auto repository = agent->workspace.git ? agent->workspace.git : vouched_git_record(agent->workspace.folder);
  std::string stored = "{}";
  if (made && repository && made->common_dir == repository->common_dir && made->work_tree == path)
    stored = git_record_text(*made);
  auto r = db.execute("UPDATE threads SET worktree_git = ?2 WHERE id = ?1", thread_id, stored);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string folder_gits_text(const std::vector<FolderGit>& folders) {
  Json list = Json::array();
  for (const auto& f : folders) {
    Json j = Json::object();
    j["folder"] = f.folder;
    j["git"] = f.git ? record_json(*f.git) : Json();
    list.push_back(std::move(j));
  }
  return json::write(list);
}

std::vector<FolderGit> folder_gits_from_text(std::string_view text) {
  std::vector<FolderGit> out;
  auto value = json::fields::parse_text(text);
  if (!value || !value->is_array()) return out;
  for (const auto& item : *value) {
    if (!item.is_object()) continue;
    FolderGit f;
    auto folder = item.find("folder");
    if (folder == item.end() || !json::fields::read_text(*folder, f.folder) || f.folder.empty()) continue;
    if (auto git = item.find("git"); git != item.end()) f.git = record_from_json(*git);
    out.push_back(std::move(f));
  }
  return out;
}

std::string git_record_text(const GitRecord& record) { return json::write(record_json(record)); }

std::optional<GitRecord> git_record_from_text(std::string_view text) {
  auto value = json::fields::parse_text(text);
  if (!value) return std::nullopt;
  return record_from_json(*value);
}

}  // namespace pellakin::agent
