#include "engine/src/vault/composio_state.hpp"

#include <mutex>

namespace pellakin::vault {
namespace {

struct ComposioStateTable {
  std::mutex lock;
  std::map<std::string, ComposioState> by_folder;
};

ComposioStateTable& composio_state_table() {
  static auto* table = new ComposioStateTable();
  return *table;
}

}  // namespace

void with_composio_state(const std::filesystem::path& data_dir, const std::function<void(ComposioState&)>& f) {
  auto& table = composio_state_table();
  std::lock_guard guard(table.lock);
  f(table.by_folder[data_dir.string()]);
}

std::optional<std::string> composio_cached_key(const std::filesystem::path& data_dir) {
  std::optional<std::string> key;
  with_composio_state(data_dir, [&](ComposioState& s) { key = s.key; });
  return key;
}

void remember_composio_key(const std::filesystem::path& data_dir, std::string key) {
  with_composio_state(data_dir, [&](ComposioState& s) { s.key = std::move(key); });
}

void forget_cached_composio_key(const std::filesystem::path& data_dir) {
  with_composio_state(data_dir, [](ComposioState& s) { s.key.reset(); });
}

}  // namespace pellakin::vault
