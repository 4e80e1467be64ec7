#pragma once
// Whether voice input is ready and, if not, the one sentence that says why; and the commands
// that show and remove models and cancel a running download.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"

namespace pellakin::voice {

struct VoiceModelStatus {
  std::string id;
  std::string engine;
  uint64_t size_mb = 0;
  bool installed = false;
  std::optional<std::string> path;
  bool downloading = false;
  std::optional<std::string> download_error;  // why its last download failed, until the next
};

struct VoiceStatus {
  std::string engine;
  std::vector<VoiceModelStatus> models;
  std::optional<std::string> whisper_cli;
  std::optional<std::string> sherpa_offline;
  std::optional<std::string> reason;
  std::optional<std::string> active_model;
  bool endpoint_configured = false;
  bool ready = false;
};

// Reads the settings, the file system and the download table afresh. Blocks.
Result<VoiceStatus> compute_voice_status(core::Core& core);
Json voice_status_json(const VoiceStatus& status);

Result<dispatch::BlockingJob> voice_status_command(const dispatch::CommandContext& ctx, const dispatch::Args&);
Result<dispatch::BlockingJob> voice_remove_model_command(const dispatch::CommandContext& ctx,
                                                         dispatch::TextIdRequest r);
Result<dispatch::BlockingJob> voice_cancel_download_command(const dispatch::CommandContext& ctx,
                                                            dispatch::TextIdRequest r);

}  // namespace pellakin::voice
