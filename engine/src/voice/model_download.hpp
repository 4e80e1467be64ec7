#pragma once
// Fetching speech models and the recogniser with curl, one at a time, with progress events.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/dispatch_args/command.hpp"
#include "engine/src/dispatch_args/shared_requests.hpp"
#include "engine/src/voice/active_downloads.hpp"

namespace pellakin::voice {

struct DownloadJob {
  std::string config;  // curl's configuration, on its standard input
  std::string item_id;
  std::filesystem::path progress_path;  // a file, or a folder whose direct entries are summed
  uint64_t total = 0;
  uint64_t largest = 0;  // curl's --max-filesize
  std::optional<std::filesystem::path> output_file;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<pid_t>> child_pid;
  std::string curl;
  core::CorePtr core;
};

// "Cancelled", or "Download failed: {}" with the reason.
rt::Task<Status> run_download(DownloadJob job);

// The job of one address fetched into one file, whose size is the progress.
DownloadJob single_file_download(std::string_view url, const ActiveDownload& entry, const std::filesystem::path& file,
                                 uint64_t total, uint64_t largest, std::string curl, core::CorePtr core);

// One "voice://download" event.
void publish_download_progress(core::Core& core, std::string_view id, uint64_t received, uint64_t total, bool done,
                               const std::optional<std::string>& error);

// The end of a download or install task: its table entry goes, then its one final event.
void finish_download(core::Core& core, std::string_view id, uint64_t total, const Status& done);

// The address of a download: the host (overridable for tests by PELLAKIN_VOICE_DOWNLOAD_BASE)
// followed by "/" and `path`.
std::string voice_download_url(std::string_view default_host, std::string_view path);

// Removes a path with everything in it; a missing path is fine. The system's error text otherwise.
Status remove_tree(const std::filesystem::path& path);
// Creates the folder with its parents and sets mode 0700 on it.
Status make_private_folder(const std::filesystem::path& path);
// Creates an empty file exclusively, mode 0600.
Status create_empty_file(const std::filesystem::path& path);

Result<dispatch::BlockingJob> voice_download_model_command(const dispatch::CommandContext& ctx,
                                                           dispatch::TextIdRequest r);

}  // namespace pellakin::voice
