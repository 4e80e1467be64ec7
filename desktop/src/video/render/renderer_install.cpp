#include "desktop/src/video/render/renderer_install.hpp"

#include "base/fs/files.hpp"
#include "desktop/src/video/render/render_job.hpp"

namespace pellakin::desktop {

extern const char* const kRendererScript;

Status install_renderer_script(const std::filesystem::path& data_dir) {
  const auto script = renderer_script_path(data_dir);
  const std::string_view shipped = kRendererScript;
  if (auto present = fs::read_file(script); present && *present == shipped) return {};
  if (auto made = fs::create_dirs(script.parent_path()); !made) return made;
  return fs::write_file_atomic(script, shipped, 0644);
}

}  // namespace pellakin::desktop
