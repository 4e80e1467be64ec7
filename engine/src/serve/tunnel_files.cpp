#include "engine/src/serve/tunnel_files.hpp"




namespace pellakin::serve {

std::filesystem::path public_tunnel_tools_dir(const std::filesystem::path& data_dir) {
  return data_dir / "tools" / "public-tunnel";
}

void remove_public_tunnel_token(const std::filesystem::path& tools_dir) {
  std::error_code ec;
  std::filesystem::remove(tools_dir / "token", ec);
  if (std::filesystem::is_empty(tools_dir, ec) && !ec) std::filesystem::remove(tools_dir, ec);
}

}  // namespace pellakin::serve
