#include "engine/src/vault/composio_key_cache.hpp"

#include <map>
#include <mutex>

namespace pellakin::vault {
namespace {

struct Cache {
  std::mutex lock;
  std::map<std::string, std::optional<std::string>> by_folder;
};

Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

}  // namespace

std::optional<std::string> composio_cached_key(const std::filesystem::path& data_dir) {
  auto& c = cache();
  std::lock_guard guard(c.lock);
  auto it = c.by_folder.find(data_dir.string());
  return it == c.by_folder.end() ? std::nullopt : it->second;
}

void remember_composio_key(const std::filesystem::path& data_dir, std::string key) {
  auto& c = cache();
  std::lock_guard guard(c.lock);
  c.by_folder[data_dir.string()] = std::move(key);
}

void forget_composio_key_cache(const std::filesystem::path& data_dir) {
  auto& c = cache();
  std::lock_guard guard(c.lock);
  c.by_folder[data_dir.string()].reset();
}

}  // namespace pellakin::vault
