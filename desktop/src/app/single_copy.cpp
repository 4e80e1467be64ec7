#include "desktop/src/app/single_copy.hpp"

#include <system_error>
#include <vector>

#include "desktop/src/platform/app_folders.hpp"
#include "desktop/src/store/folder_lock.hpp"
#include "desktop/src/video/video_state.hpp"

namespace pellakin::desktop {

std::optional<std::string> claim_program_folders() {
  // Never released: the locks go with the process (and with an update's exec of the new version).
  static auto* held = new std::vector<FolderLock>;
  const auto data = app_data_folder();
  if (!data) return std::nullopt;
  // The data folder first: a copy that finds it held has made nothing, not even the projects folder.
  for (const auto& folder : {*data, video::video_root(*data)}) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    FolderLock lock;
    auto taken = FolderLock::take(folder, lock);
    if (!taken) continue;
    if (*taken == FolderLock::Outcome::busy) return already_running_sentence(folder);
    held->push_back(std::move(lock));
  }
  return std::nullopt;
}

}  // namespace pellakin::desktop
