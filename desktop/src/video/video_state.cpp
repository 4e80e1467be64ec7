#include "desktop/src/video/video_state.hpp"

#include <cstdlib>

namespace pellakin::desktop::video {

std::filesystem::path video_root(const std::filesystem::path& app_data_dir) {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / "Videos" / "Corvessa";
  return app_data_dir / "video";
}

}  // namespace pellakin::desktop::video
