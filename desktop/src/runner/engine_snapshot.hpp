#pragma once
// What the application knows of its engine at one moment: the supervisor's state, the owner
// settings and the engine's last status line, copied out for a reader that holds no lock.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pellakin::desktop::runner {

enum class SupervisorState : uint8_t { Off, Missing, Starting, Running, Restarting, FolderBusy, Failed };

// The engine's own word on its connection; any unknown word counts as Other.
enum class EngineState : uint8_t { Starting, Online, Offline, Outdated, Unauthorized, Error, Other };

struct ClaudeInfo {
  std::string version;
  bool installed = false, signed_in = false, version_ok = false;
  bool operator==(const ClaudeInfo&) const = default;
};

struct PlanLimit {
  std::string kind;
  std::optional<std::string> resets_at;
  bool operator==(const PlanLimit&) const = default;
};

struct DevFolderEntry {
  std::string id;
  std::optional<std::vector<std::string>> deploy_command;
  std::optional<std::string> name, path;
  std::optional<std::vector<std::string>> deploy_env;  // the stored variables' names
  std::vector<std::string> deploy_protect;
  bool operator==(const DevFolderEntry&) const = default;
};

// Dev's folder: not reported, no folder, or its display name.
struct DevFolderNotReported {
  bool operator==(const DevFolderNotReported&) const = default;
};
struct NoDevFolder {
  bool operator==(const NoDevFolder&) const = default;
};
using DevFolderName = std::variant<DevFolderNotReported, NoDevFolder, std::string>;

enum class ComputerAccess : uint8_t { Protected = 0, Whole = 1, Full = 2 };
enum class MissingPermission : uint8_t { Accessibility = 0, ScreenRecording = 1, Helper = 2 };

struct ComputerActive {
  std::string agent = "An assistant";
  uint64_t since_ms = 0, actions = 0;
  bool operator==(const ComputerActive&) const = default;
};

enum class DeployOutcome : uint8_t { Green, Red, TimedOut, Failed };

// A deploy that ended after the run that started it.
struct DeployEnded {
  DeployOutcome outcome = DeployOutcome::Green;
  uint64_t at_ms = 0;
  std::string folder;
  bool operator==(const DeployEnded&) const = default;
};

struct GithubSignIn {
  bool available = false, signed_in = false;
  std::optional<std::string> user, code, error;
  std::optional<std::string> url;  // the device-login page the engine names
  bool operator==(const GithubSignIn&) const = default;
};

struct RunnerStatus {
  EngineState state = EngineState::Online;
  bool paused = false;
  uint64_t running = 0, agents = 0;
  std::optional<std::string> message;
  std::optional<ClaudeInfo> claude;
  std::optional<PlanLimit> limit;
  DevFolderName dev_folder;
  std::optional<std::vector<std::string>> allowed_domains;
  std::optional<std::vector<DevFolderEntry>> dev_folders;
  bool dev_supported = false;
  ComputerAccess computer_access = ComputerAccess::Protected;
  bool computer_access_supported = false;
  std::vector<MissingPermission> computer_use_missing;
  std::optional<ComputerActive> computer_active;
  bool computer_use_supported = false, computer_use = false;
  std::vector<DeployEnded> deploy_ended;
  std::optional<GithubSignIn> github_sign_in;
  bool operator==(const RunnerStatus&) const = default;
};

struct EngineSnapshot {
  std::optional<RunnerStatus> engine;
  bool has_credential = false;
  bool refused = false;
  bool paused = false, keep_awake = false;
  SupervisorState state = SupervisorState::Off;
  std::optional<std::string> engine_version;  // as the running engine said it
  std::optional<std::string> start_error;     // why the last starts failed, in the engine's words
};

}  // namespace pellakin::desktop::runner
