#pragma once
// The render job's assets as the renderer fetches them from the loopback file server.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace pellakin::desktop::video {

// {"name", "url"}: the url "http://127.0.0.1:{port}/{token}/{name}" with the name as one
// percent-encoded path segment, so no name can reach past the token's folder.
Json render_asset_entry(const std::string& name, uint16_t port, const std::string& token);

// Render asset and export names: 1-120 bytes of ASCII letters, digits, "-", "." and "_", not
// starting with ".".
bool valid_file_name(std::string_view name);

}  // namespace pellakin::desktop::video
