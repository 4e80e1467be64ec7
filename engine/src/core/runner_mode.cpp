#include "engine/src/core/runner_mode.hpp"

#include <mutex>
#include <string>
#include <vector>

#include "engine/src/core/core.hpp"

namespace pellakin::core {
namespace {

struct RunnerRegistry {
  std::mutex mutex;
  std::vector<std::filesystem::path> folders;
};

RunnerRegistry& runner_registry() {
  static RunnerRegistry registry;
  return registry;
}

// Lexically normal, without a trailing separator.
std::filesystem::path folder_key(const std::filesystem::path& p) {
  auto n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

}  // namespace

void register_runner_data_dir(const std::filesystem::path& data_dir) {
  auto& r = runner_registry();
  auto key = folder_key(data_dir);
  std::lock_guard lock(r.mutex);
  for (const auto& f : r.folders)
    if (f == key) return;
  r.folders.push_back(std::move(key));
}

bool runner_mode(const Core& core) {
  auto& r = runner_registry();
  auto key = folder_key(core.data_dir);
  std::lock_guard lock(r.mutex);
  for (const auto& f : r.folders)
    if (f == key) return true;
  return false;
}

}  // namespace pellakin::core
