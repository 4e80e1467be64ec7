#include "engine/src/core/engine_temp.hpp"

#include <stdlib.h>

#include <mutex>
#include <string>

#include "base/fs/files.hpp"

namespace pellakin::core {
namespace {

std::mutex& engine_temp_mutex() {
  static std::mutex m;
  return m;
}

std::filesystem::path& engine_temp_slot() {
  static std::filesystem::path folder;
  return folder;
}

}  // namespace

void prepare_engine_temp(const std::filesystem::path& data_dir) {
  const auto folder = data_dir / "tmp";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  const bool made = !ec && fs::create_dirs(folder, 0700);
  std::lock_guard lock(engine_temp_mutex());
  engine_temp_slot() = made ? folder : std::filesystem::path();
}

std::filesystem::path engine_temp_folder() {
  std::filesystem::path folder;
  {
    std::lock_guard lock(engine_temp_mutex());
    folder = engine_temp_slot();
  }
  std::error_code ec;
  return !folder.empty() && std::filesystem::is_directory(folder, ec) ? folder : std::filesystem::path("/tmp");
}

EngineTempFolder::EngineTempFolder(std::string_view prefix) {
  std::string pattern = (engine_temp_folder() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

EngineTempFolder::~EngineTempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace pellakin::core
