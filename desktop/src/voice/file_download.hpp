#pragma once
// One model file fetched into its folder, resumable and checked: the partial "<name>.part"
// (0600) is resumed with a Range request, every byte is hashed as it is written, and the file
// takes its final name only with the expected size and digest. Blocks; run on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/core/result.hpp"
#include "base/http/client/http_client.hpp"
#include "desktop/src/voice/speech_models.hpp"

namespace pellakin::desktop::voice {

// The failure text of a download stopped by its cancel flag (never shown to the user).
inline constexpr const char* kDownloadCancelled = "cancelled";

struct FileDownload {
  const http::HttpClient* client = nullptr;
  std::filesystem::path folder;
  const ModelFile* file = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  // Longest wait for the next piece of a body.
  std::chrono::seconds stall_limit{45};
  // Told the bytes of this file on disk so far.
  std::function<void(uint64_t)> on_progress;
};

// The per-chunk limit: 45 s, or CORVESSA_DOWNLOAD_STALL_S when it holds a positive number.
std::chrono::seconds download_stall_limit();

// Fetches (or finishes from a whole partial) the file; the finished file is not looked at.
Status download_model_file(const FileDownload& job);

}  // namespace pellakin::desktop::voice
