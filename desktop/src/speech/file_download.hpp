#pragma once
// One model file fetched into its folder, resumable and checked: the partial "<name>.part"
// (0600) is resumed with a Range request, every byte is hashed as it is written, and the file
// takes its final name only with the expected size and digest. Blocks; run on the blocking pool.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/http/client/http_client.hpp"
#include "desktop/src/speech/speech_models.hpp"

namespace pellakin::desktop::speech {

// The failure text of a download stopped by its cancel flag (never shown to the user).
inline constexpr const char* kDownloadCancelled = "cancelled";
// The failure text of a download stopped by its caller's overall limit.
inline constexpr const char* kDownloadTimedOut = "timed out";

struct FileDownload {
  const http::HttpClient* client = nullptr;
  std::filesystem::path folder;
  const ModelFile* file = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  // Longest wait for the next piece of a body.
  std::chrono::seconds stall_limit{45};
  // The caller's overall limit, when it has one; the partial keeps what came before it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Told the bytes of this file on disk so far.
  std::function<void(uint64_t)> on_progress;
};

// The per-chunk limit: 45 s, or CORVESSA_DOWNLOAD_STALL_S when it holds a positive number.
std::chrono::seconds download_stall_limit();

// Fetches (or finishes from a whole partial) the file; the finished file is not looked at.
Status download_model_file(const FileDownload& job);

// Missing parents made; the folder itself 0700 (model folders and the user's voice files).
Status create_private_dir(const std::filesystem::path& path);

// The client model downloads share: 20 s to connect, no overall limit, our user agent.
Result<std::shared_ptr<http::HttpClient>> model_download_client();

// Every file of one model into its folder (made 0700): a final file of the expected size counts
// as done, any other is fetched with download_model_file. The first failure ends the call.
struct ModelDownload {
  std::filesystem::path folder;
  std::vector<ModelFile> files;
  const std::atomic<bool>* cancel = nullptr;
  std::chrono::seconds stall_limit{45};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Told the file being fetched (or found whole) and the model's bytes on disk so far.
  std::function<void(const std::string& file, uint64_t done)> on_progress;
};
Status download_model_files(const ModelDownload& job);

}  // namespace pellakin::desktop::speech
