#include "desktop/src/app/single_copy.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "desktop/src/platform/app_folders.hpp"
#include "desktop/src/store/folder_lock.hpp"
#include "desktop/src/video/video_state.hpp"

namespace pellakin::desktop {

std::optional<std::string> claim_program_folders() {
  // Never released: the locks go with the process (and with an update's exec of the new version).
  struct Held {
    std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, FolderLock>> locks;
  };
  static auto* held = new Held;
  const auto data = app_data_folder();
  if (!data) return std::nullopt;
  std::lock_guard guard(held->mutex);
  // The data folder first: a copy that finds it held looks at nothing else. A folder not made yet
  // is locked by the call after the start has made it (a start refused before that makes nothing).
  for (const auto& folder : {*data, video::video_root(*data)}) {
    if (std::ranges::any_of(held->locks, [&](const auto& lock) { return lock.first == folder; })) continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) continue;
    FolderLock lock;
    auto taken = FolderLock::take(folder, lock);
    if (!taken) continue;
    if (*taken == FolderLock::Outcome::busy) return already_running_sentence(folder);
    held->locks.emplace_back(folder, std::move(lock));
  }
  return std::nullopt;
}

bool await_program_folders(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (claim_program_folders()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace pellakin::desktop
