#pragma once
// Small services the turn calls while it prepares a run: the service's coding folder and its
// check, git started under fixed conditions, the folders an agent program may change, and a few
// text and lookup helpers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/process/process.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/agent_record/model_choice.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/pipeline/task_timings.hpp"

namespace pellakin::turn {

inline constexpr std::string_view coding_folder_moved = "The coding folder moved or is now a link. Choose it again.";

// The first project folder of the service (connector.devFolders), if any.
std::optional<std::string> first_dev_folder(core::Core& core);

// An absolute, existing folder that is neither a whole disk, the home folder or one above it, a
// hidden or Library folder of the home folder, the engine's data folder (or one holding it or in
// it), nor a system folder; canonical. Else the refusal.
Result<std::string> validate_coding_folder(const std::string& home, const std::string& path,
                                           const std::filesystem::path& data_dir);

// The service's project folder of that id, checked, canonical and where it was chosen; else the
// refusal ("no longer on this computer's list", the check's, or "moved").
Result<std::string> dev_folder_path_checked(core::Core& core, std::string_view folder_id);

// For an agent whose runs are walled in its folders (a sandboxed coding agent, a protocol agent
// walled by its access: `walled`): the sentence that stops its run when one of its folders (the
// workspace, an extra folder) is now a link or leads elsewhere than where it was chosen, where
// the walls would open the link's end instead.
std::optional<std::string> moved_root_refusal(const agent::Agent& agent, bool walled);

// The sentence that stops a run whose chosen workspace is no longer there (removed or moved
// away): it is never made again in its place. The engine's own workspaces, in the data folder,
// are exempt.
std::optional<std::string> gone_workspace_refusal(const agent::Agent& agent, const std::filesystem::path& data_dir);

// None without a project folder; its refusal, or "moved" when its checked form is another path.
Result<std::optional<std::string>> coding_folder(core::Core& core);

// HOME when set and not empty, else "/var/empty".
std::string env_home_folder();

// From "/", with the engine's PATH for children, no input, both streams captured;
// "git could not start: {}" when it cannot start.
Result<process::Output> run_git(core::Core& core, const std::string& program, const std::vector<std::string>& args);

// The marks a turn leaves in task_timings: the start sets spawn_at and the first output first_at
// (each only once), the end of output sets out_at (the last one counts). Each is taken now and
// all are written as the turn ends, in one commit (a database error is dropped): only the run's
// end reads them, after its turns. The turn's end may write them into its own commit (`write`,
// then `written` once that commit holds) or take them to keep (`take`); the marks still held are
// written when this goes.
class TurnTimingMarks {
 public:
  TurnTimingMarks(core::Core& core, int64_t task_id) : core_(core), task_id_(task_id) {}
  TurnTimingMarks(const TurnTimingMarks&) = delete;
  TurnTimingMarks& operator=(const TurnTimingMarks&) = delete;
  ~TurnTimingMarks();
  void spawn();
  void first_output();
  void output_end();
  void write(sqlite::Database& db) const;
  void written() { marks_ = {}; }
  pipeline::TurnMarks take() { return std::exchange(marks_, {}); }

 private:
  core::Core& core_;
  int64_t task_id_;
  pipeline::TurnMarks marks_;
};

// The service's project folders, the folders of the agents whose walled runs may write them, the
// data folder, the temporary folders and the tool caches of the home folder, in that order (not
// de-duplicated); an error where the agents cannot be read.
Result<std::vector<std::string>> agent_writable_roots(core::Core& core);

std::string default_curl_program(const std::optional<std::string>& path);

// The effort remembered for that program ("claude" or "codex"), if any.
std::optional<std::string> remembered_effort(const agent::EngineChoice& choice, std::string_view provider);

}  // namespace pellakin::turn
