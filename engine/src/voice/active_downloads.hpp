#pragma once
// The one running model download or recogniser installation of each engine state.
#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "engine/src/core/core_handle.hpp"

namespace pellakin::voice {

struct ActiveDownload {
  std::string item_id;  // a model id or "sherpa-onnx"
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<pid_t>> child_pid = std::make_shared<std::atomic<pid_t>>(0);
};

inline constexpr std::string_view kRecogniserItem = "sherpa-onnx";

// Inserts the entry unless one runs for this engine state: false then.
bool claim_download(const core::Core& core, const ActiveDownload& entry);
void release_download(const core::Core& core);
// The item id of the running entry, if any.
std::optional<std::string> running_download(const core::Core& core);
// Sets the cancel flag of the entry with this item id and kills its curl group; else nothing.
void cancel_download(const core::Core& core, std::string_view item_id);
// Cancels whatever runs for this engine state (shutdown).
void cancel_any_download(const core::Core& core);

// Why the last download of this item failed, kept for the status until it is tried again
// (claim_download forgets it).
void note_download_failure(const core::Core& core, std::string_view item_id, std::string why);
std::optional<std::string> download_failure(const core::Core& core, std::string_view item_id);

}  // namespace pellakin::voice
