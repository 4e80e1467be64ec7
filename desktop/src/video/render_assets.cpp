#include "desktop/src/video/render_assets.hpp"

#include <fmt/format.h>

#include "base/core/hex.hpp"

namespace pellakin::desktop::video {

Json render_asset_entry(const std::string& name, uint16_t port, const std::string& token) {
  Json entry = Json::object();
  entry["name"] = name;
  entry["url"] = fmt::format("http://127.0.0.1:{}/{}/{}", port, token, percent_encode_component(name));
  return entry;
}

bool valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > 120 || name.front() == '.') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
      return false;
  return true;
}

}  // namespace pellakin::desktop::video
