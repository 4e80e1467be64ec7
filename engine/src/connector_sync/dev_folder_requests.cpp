#include "engine/src/connector_sync/dev_folder_requests.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/src/connector_sync/dev_folder_store.hpp"
#include "engine/src/connector_sync/transport.hpp"

namespace pellakin::connector {
namespace {

bool removal_id_valid(const Json& value) {
  if (!value.is_string()) return false;
  const auto& id = value.get_ref<const std::string&>();
  return id.size() == 8 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> ask_id(const std::optional<Json>& ask) {
  if (!ask || !ask->is_object()) return std::nullopt;
  auto id = ask->find("id");
  if (id == ask->end() || !id->is_string()) return std::nullopt;
  const auto& text = id->get_ref<const std::string&>();
  if (text.empty() || text.size() > 64) return std::nullopt;
  bool valid = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return valid ? std::optional<std::string>(text) : std::nullopt;
}

}  // namespace

void apply_dev_folder_requests(ConnectorState& state, const SyncData& data) {
  if (data.dev_folder_remove && data.dev_folder_remove->is_array()) {
    std::size_t used = 0;
    for (const auto& entry : *data.dev_folder_remove) {
      if (used == kMostDevFolders) break;
      if (!removal_id_valid(entry)) continue;
      ++used;
      auto removed = remove_dev_folder(*state.core, entry.get_ref<const std::string&>());
      if (!removed) connector_warn(state, "dev folder", removed.error());
    }
  }
  auto id = ask_id(data.dev_folder_ask);
  if (!id || id == state.last_dev_folder_ask) return;
  if (state.runner_host) state.runner_host->ask_for_folder(*id);
  state.last_dev_folder_ask = *id;
}

}  // namespace pellakin::connector
