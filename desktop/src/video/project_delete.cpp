#include "desktop/src/video/project_delete.hpp"

#include <filesystem>
#include <mutex>

namespace pellakin::desktop::video {

VideoResult<uint64_t> delete_project_task(VideoState& state, std::string_view project_id) {
  auto folder = project_dir(*state.media_store, project_id);
  if (!folder) return std::unexpected(VideoPathError{VideoPathErrorKind::invalid_id, {}});
  std::scoped_lock manifests(state.media_store->manifest_lock);
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(*folder, ec);
  if (ec && !std::filesystem::exists(status)) {
    if (status.type() == std::filesystem::file_type::not_found) return uint64_t{0};
    return std::unexpected(VideoPathError{VideoPathErrorKind::io, ec.message()});
  }
  if (!std::filesystem::exists(status)) return uint64_t{0};
  uint64_t count = 0;
  if (std::filesystem::is_directory(status)) {
    count = folder_size(*folder);
    std::filesystem::remove_all(*folder, ec);
  } else {
    std::filesystem::remove(*folder, ec);
  }
  if (ec) return std::unexpected(VideoPathError{VideoPathErrorKind::io, ec.message()});
  return count;
}

}  // namespace pellakin::desktop::video
