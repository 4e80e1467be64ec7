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

}  // namespace pellakin::desktop::video
