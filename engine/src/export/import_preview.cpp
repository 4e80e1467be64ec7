#include "engine/src/export/import_preview.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/export/tarnwick_scan.hpp"

namespace pellakin::xfer {

Result<Json> import_preview_body(const core::CorePtr& core, const std::string& source,
                                 const std::optional<std::string>& path) {
  auto scan = scan_tarnwick_db(*core, source, path);
  if (!scan) return std::unexpected(scan.error());
  Json agents = Json::array();
  int64_t memories = 0;
  for (const auto& c : scan->candidates) {
    Json agent = Json::object();
    agent["name"] = c.name;
    agent["title"] = c.title;
    agent["provider"] = c.provider;
    agent["workspace"] = c.workspace ? Json(*c.workspace) : Json(nullptr);
    agents.push_back(std::move(agent));
    memories += static_cast<int64_t>(c.memories.size());
  }
  Json warnings = Json::array();
  for (const auto& w : scan->warnings) warnings.push_back(w);
  Json reply = Json::object();
  reply["source"] = source;
  reply["agents"] = std::move(agents);
  reply["memories"] = memories;
  reply["warnings"] = std::move(warnings);
  return reply;
}

}  // namespace pellakin::xfer
