#pragma once
// The named public tunnel's files in the data folder.
#include <filesystem>

namespace pellakin::serve {

// The data folder's "tools/public-tunnel".
std::filesystem::path public_tunnel_tools_dir(const std::filesystem::path& data_dir);

// Removes "token" in the tools folder, then the folder when empty; failures are ignored.
void remove_public_tunnel_token(const std::filesystem::path& tools_dir);

}  // namespace pellakin::serve
