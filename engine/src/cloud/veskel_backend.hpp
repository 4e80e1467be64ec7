#pragma once
// Disposable cloud boxes through the outside `veskel` tool: every box operation runs the tool as a
// child with JSON output and reads its answer. The engine fixes only the command lines it sends,
// the JSON fields it reads and the exit codes it relies on.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::cloud {

inline constexpr std::string_view box_workdir = "/data/home/w";

struct CloudBox {
  std::string id;
  std::string name;
  std::string workdir;
  std::string provider = "veskel";
  bool operator==(const CloudBox&) const = default;
};

using MetaPairs = std::vector<std::pair<std::string, std::string>>;

struct CloudBoxInfo {
  CloudBox box;
  MetaPairs metadata;  // string members only, in key order
  std::optional<int64_t> created_at_ms;
  bool operator==(const CloudBoxInfo&) const = default;
};

struct CloudAccount {
  bool installed = true;
  bool signed_in = false;
  std::optional<std::string> login;
  std::optional<int64_t> max_machines;
  std::optional<std::string> error;
};

struct BoxCreateSpec {
  std::string name;
  std::vector<std::string> secrets;
  MetaPairs metadata;
  std::string workdir;
  uint32_t delete_after_minutes = 0;
};

struct SeedSpec {
  std::string worktree;
  std::string commit;
  std::string branch;
  std::optional<std::string> have;  // a commit the box already holds
};

struct VeskelOutcome {
  std::string out;
  std::string err;
  std::optional<int32_t> code;  // absent when a signal ended the tool
};

struct ToolFailure {
  std::string message;
  std::optional<std::string> code;  // the tool's machine-readable error code
  std::optional<int32_t> exit_code;
};

// Shared read-only by every caller once the lookup made it.
struct VeskelBackend {
  std::string tool;
  std::string ssh;
  std::string git;
  std::filesystem::path state_folder;  // private: box folders with ssh configurations and bundles
  std::chrono::seconds create_timeout{180};
  std::chrono::seconds command_timeout{60};
  std::chrono::seconds long_timeout{600};
};
using CloudBackendPtr = std::shared_ptr<const VeskelBackend>;

inline std::string_view backend_name(const VeskelBackend&) { return "veskel"; }

// --- running the tool ---
rt::Task<Result<VeskelOutcome>> run_veskel(std::chrono::seconds limit, const VeskelBackend& backend,
                                           std::vector<std::string> args);
rt::Task<std::expected<std::string, ToolFailure>> run_veskel_success(std::chrono::seconds limit,
                                                                     const VeskelBackend& backend,
                                                                     std::vector<std::string> args);
ToolFailure tool_failure_from_output(const VeskelOutcome& outcome);
std::string tool_error_text(const ToolFailure& failure, std::string_view subcommand);

// --- shared text and folder rules ---
// Trimmed, then its last 400 characters.
std::string text_tail(std::string_view text);
std::string shell_quote(std::string_view text);
// The string member, else empty (also for a value that is no object).
std::string json_text_member(const Json& value, std::string_view key);
std::string box_folder_name(std::string_view box_name);
// The state folder (private and ours, no link) and the box's folder inside it, both 0700.
Result<std::filesystem::path> ensure_box_folder(const std::filesystem::path& state_folder, std::string_view box_name);
// The id when there is one, else the name.
std::string box_reference(const CloudBox& box);
// Safe to put into a git command line: 1 to 200 bytes of letters, digits, "-", ".", "/", "_",
// not starting with "-", no "..", not ending in "/" or ".lock".
bool valid_cloud_ref(std::string_view text);
bool has_whitespace(std::string_view text);
// Creates (or replaces) the file 0600 without following a link: "Cannot write {}: {}".
Status write_private_file(const std::filesystem::path& path, std::string_view text);

// --- account and listing ---
rt::Task<CloudAccount> cloud_account_limits(const VeskelBackend& backend);
rt::Task<Result<std::vector<CloudBox>>> list_boxes(const VeskelBackend& backend);
rt::Task<Result<std::vector<CloudBoxInfo>>> list_box_details(const VeskelBackend& backend);
Result<std::vector<CloudBox>> parse_box_list(std::string_view out);
Result<std::vector<CloudBoxInfo>> parse_box_details(std::string_view out);
std::optional<CloudBox> cloud_box_from_json(const Json& value, std::string_view workdir);
std::optional<CloudBoxInfo> cloud_box_info_from_json(const Json& value, std::string_view workdir);
// The tool's ISO 8601 creation time in ms since 1970; an offset is applied.
std::optional<int64_t> created_at_from_text(std::string_view text);

// --- boxes ---
Status check_box_spec(const BoxCreateSpec& spec);
rt::Task<Result<CloudBox>> create_cloud_box(const VeskelBackend& backend, BoxCreateSpec spec);
rt::Task<Status> delete_cloud_box(const VeskelBackend& backend, CloudBox box);
rt::Task<Result<std::string>> cloud_box_exec(const VeskelBackend& backend, CloudBox box, std::string script,
                                             std::string label);
rt::Task<Status> commit_job_changes(const VeskelBackend& backend, CloudBox box, std::string message);

// --- the repository in and out ---
// `box_folder`, when given: the box's own folder of the engine, where the command writes or reads a
// bundle (shown to git inside a run's walls too).
rt::Task<Result<std::string>> git_in_worktree(const VeskelBackend& backend, std::string worktree,
                                              std::vector<std::string> args,
                                              std::optional<std::string> box_folder = std::nullopt);
rt::Task<Status> push_seed_bundle(const VeskelBackend& backend, CloudBox box, SeedSpec seed);
// The worktree's HEAD after the box's commits came back as a fast-forward.
rt::Task<Result<std::string>> fetch_box_results(const VeskelBackend& backend, CloudBox box, std::string base,
                                                std::string branch, std::string worktree);

// --- the agent in the box ---
using EnvPairs = std::vector<std::pair<std::string, std::string>>;
// "cd {workdir} && exec [env NAME=value...] 'claude' args...", every value quoted; secrets refused.
Result<std::string> box_agent_line(std::string_view workdir, const std::vector<std::string>& args, const EnvPairs& env);
// The running ssh with all three streams piped; killed when dropped.
rt::Task<Result<process::Child>> cloud_box_ssh(const VeskelBackend& backend, CloudBox box,
                                               std::vector<std::string> args, EnvPairs env);

}  // namespace pellakin::cloud
