#include "engine/src/turn/launch/coding_folder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/core/clock.hpp"
#include "base/rt/search_path.hpp"
#include "base/sqlite/one_commit.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/agent_record/field_checks.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/agent_record/folder_rules.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/connector/dev_folders.hpp"
#include "engine/src/pipeline/task_timings.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/sandbox/check.hpp"
#include "engine/src/sandbox/deploy_rules.hpp"
#include "engine/src/sandbox/paths.hpp"

namespace pellakin::turn {

namespace stdfs = std::filesystem;

std::optional<std::string> first_dev_folder(core::Core& core) {
  auto folders = connector::dev_folders(core);
  if (folders.empty()) return std::nullopt;
  return folders.front().path;
}

std::string env_home_folder() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) : std::string("/var/empty");
}

namespace {

// Checked component by component. The macOS folders, then Linux's own.
constexpr std::string_view kSystemFolders[] = {"/System", "/usr",  "/bin",  "/sbin", "/etc",  "/var",  "/private",
                                               "/Applications", "/Library", "/dev", "/opt", "/cores", "/proc",
                                               "/sys", "/run", "/boot", "/srv", "/lib", "/lib64"};

// A mounted disk itself: /Volumes/<disk>, /media/<user>/<disk> or /mnt/<disk>, or the mount
// folder above them.
bool whole_disk_folder(const std::string& path) {
  auto parts = sandbox::path_components(path);  // "/" first
  if (parts.size() < 2) return false;
  const std::string& top = parts[1];
  if (top == "Volumes" || top == "mnt") return parts.size() <= 3;
  if (top == "media") return parts.size() <= 4;
  return false;
}

}  // namespace

Result<std::string> validate_coding_folder(const std::string& home, const std::string& path,
                                           const stdfs::path& data_dir) {
  if (path.empty() || path.find('\0') != std::string::npos || path.front() != '/') {
    return fail("The folder must be an absolute path.");
  }
  std::error_code ec;
  stdfs::path canonical_path = stdfs::canonical(path, ec);
  if (ec || !stdfs::is_directory(canonical_path, ec)) return fail("The folder does not exist or is not a folder.");
  const std::string canonical = canonical_path.string();
  stdfs::path home_path = stdfs::canonical(home, ec);
  const std::string home_c = ec ? home : home_path.string();
  const std::string data_c = sandbox::canonicalize_lenient(data_dir.string());

  if (canonical == "/") return fail("The whole disk cannot be the coding folder.");
  if (sandbox::path_within(home_c, canonical)) {
    return fail("The home folder, or a folder that holds it, cannot be the coding folder. Choose a folder inside it.");
  }
  if (sandbox::path_within(canonical, home_c)) {
    auto below = sandbox::path_components(canonical);
    auto home_parts = sandbox::path_components(home_c);
    if (below.size() > home_parts.size()) {
      const std::string& first = below[home_parts.size()];
      if (first == "Library") return fail("A folder inside Library cannot be the coding folder.");
      if (first.starts_with(".")) return fail("A hidden folder of the home folder cannot be the coding folder.");
    }
  }
  if (sandbox::path_within(data_c, canonical) || sandbox::path_within(canonical, data_c)) {
    return fail("The engine's own folder cannot be the coding folder.");
  }
  if (whole_disk_folder(canonical)) return fail("A whole disk cannot be the coding folder. Choose a folder on it.");
  for (auto prefix : kSystemFolders) {
    if (sandbox::path_within(canonical, prefix)) return fail("A system folder cannot be the coding folder.");
  }
  return canonical;
}

namespace {

// Checked, and still the path that was chosen (not moved, no link on the way).
Result<std::string> checked_where_chosen(core::Core& core, const std::string& path) {
  auto checked = validate_coding_folder(env_home_folder(), path, core.data_dir);
  if (!checked) return checked;
  if (*checked != path && !sandbox::same_path(*checked, path)) return fail(std::string(coding_folder_moved));
  return checked;
}

}  // namespace

std::optional<std::string> moved_root_refusal(const agent::Agent& agent, bool walled) {
  if (!walled) return std::nullopt;
  std::vector<std::string> roots{agent.workspace};
  roots.insert(roots.end(), agent.extra_dirs.begin(), agent.extra_dirs.end());
  for (const auto& root : roots) {
    if (root.empty() || root.front() != '/') continue;
    std::error_code ec;
    // A folder not made yet has nothing to lead elsewhere.
    if (stdfs::symlink_status(root, ec).type() == stdfs::file_type::not_found) continue;
    auto real = stdfs::canonical(root, ec);
    if (ec || real.lexically_normal() != stdfs::path(root).lexically_normal() ||
        (!stdfs::is_directory(real, ec) && !agent::is_socket_file(real)))
      return fmt::format("The folder {} is now a link or no longer the folder chosen, so the run did not start there: "
                         "choose it again in the agent's settings.",
                         root);
  }
  return std::nullopt;
}

std::optional<std::string> gone_workspace_refusal(const agent::Agent& agent, const stdfs::path& data_dir) {
  const std::string& root = agent.workspace;
  if (root.empty() || root.front() != '/' || agent::is_inside_folder(root, data_dir)) return std::nullopt;
  std::error_code ec;
  if (stdfs::symlink_status(root, ec).type() != stdfs::file_type::not_found) return std::nullopt;
  return fmt::format("The folder {} is no longer there (removed or moved away), so the run did not start and nothing "
                     "was made in its place: put it back, or make a new agent on the folder it is in now.",
                     root);
}

Result<std::string> dev_folder_path_checked(core::Core& core, std::string_view folder_id) {
  auto folders = connector::dev_folders(core);
  auto found = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.id == folder_id; });
  if (found == folders.end()) {
    return fail("That project folder is no longer on this computer's list. Add it again on the Dev page.");
  }
  return checked_where_chosen(core, found->path);
}

Result<std::optional<std::string>> coding_folder(core::Core& core) {
  auto first = first_dev_folder(core);
  if (!first) return std::optional<std::string>();
  auto checked = checked_where_chosen(core, *first);
  if (!checked) return std::unexpected(checked.error());
  return std::optional<std::string>(std::move(*checked));
}

Result<process::Output> run_git(core::Core& core, const std::string& program, const std::vector<std::string>& args) {
  process::Command cmd(program);
  cmd.args(args).cwd("/").env("PATH", rt::without_shim_folders(core.child_path.snapshot())).std_in(process::Stdio::null);
  rt::strip_service_env(cmd);
  auto out = process::run(std::move(cmd));
  if (!out) return failf("git could not start: {}", out.error());
  return out;
}

void TurnTimingMarks::spawn() {
  if (!marks_.spawn_at) marks_.spawn_at = now_unix_ms();
}
void TurnTimingMarks::first_output() {
  if (!marks_.first_at) marks_.first_at = now_unix_ms();
}
void TurnTimingMarks::output_end() { marks_.out_at = now_unix_ms(); }

void TurnTimingMarks::write(sqlite::Database& db) const { (void)pipeline::write_turn_marks(db, task_id_, marks_); }

TurnTimingMarks::~TurnTimingMarks() {
  if (marks_.empty()) return;
  core_.with_db([&](sqlite::Database& db) { sqlite::in_one_commit(db, [&](sqlite::Database& on) { write(on); }); });
}

Result<std::vector<std::string>> agent_writable_roots(core::Core& core) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& folder : connector::dev_folders(core)) {
    auto c = stdfs::canonical(folder.path, ec);
    out.push_back(ec ? folder.path : c.string());
  }
  // An agent whose runs are walled writes its own folders but where its access holds them (an
  // unwalled one's may write anywhere). Without the agents nothing says which folders those are.
  auto agents = core.with_db([&](sqlite::Database& db) { return agent::list_agent_rows(db); });
  if (!agents) return failf("The agents could not be read ({})", agents.error().message);
  for (const auto& a : *agents) {
    if (a.access == "readonly" || !approvals::runs_walled(core, a)) continue;
    if (!a.workspace.empty()) out.push_back(sandbox::canonicalize_lenient(a.workspace));
    for (const auto& d : a.extra_dirs) out.push_back(sandbox::canonicalize_lenient(d));
  }
  auto data = stdfs::canonical(core.data_dir, ec);
  out.push_back(ec ? core.data_dir.string() : data.string());
  for (auto& folder : sandbox::writable_temp_folders()) out.push_back(std::move(folder));
  for (auto& folder : sandbox::home_tool_folders(env_home_folder())) out.push_back(std::move(folder));
  return out;
}

std::string default_curl_program(const std::optional<std::string>& path) { return path.value_or("/usr/bin/curl"); }

std::optional<std::string> remembered_effort(const agent::EngineChoice& choice, std::string_view provider) {
  auto slot = agent::engine_choice_slot(choice, provider);
  if (!slot) return std::nullopt;
  return slot->effort;
}

}  // namespace pellakin::turn
