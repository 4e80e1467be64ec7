#include "engine/src/sandbox/run_ports.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fs/fd.hpp"
#include "base/fs/regular_file.hpp"
#include "base/text/whole_integer.hpp"
#include "engine/src/sandbox/cache_layers.hpp"
#include "engine/src/sandbox/exec/inet_sockets.hpp"

namespace pellakin::sandbox {

namespace {

// The sockets at `port` this computer has now, by inode.
std::set<unsigned long long> sockets_at(uint16_t port) {
  std::set<unsigned long long> out;
  for (const char* list : sandbox_exec::kInetSocketLists) {
    UniqueFd fd(::open(list, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd || !fs::read_up_to(fd.get(), 64ull << 20, text)) continue;
    for (const auto& s : sandbox_exec::inet_sockets(text))
      if (s.port == port) out.insert(s.inode);
  }
  return out;
}

// Whether the walls' record `path` is a live run's (its keeper holds its lock) naming one of
// `sockets` at `port`.
bool record_holds(const std::filesystem::path& path, uint16_t port, const std::set<unsigned long long>& sockets) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  // A record no keeper holds is an ended run's.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return false;
  auto text = fs::plain_file_start(fd.get(), 4u << 20);
  if (!text) return false;
  std::string_view rest = *text;
  const std::string want = std::to_string(port) + " ";
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // A line the walls are still writing is no record yet.
    if (end == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, end);
    rest = rest.substr(end + 1);
    if (!line.starts_with(want)) continue;
    const auto inode = text::parse_integer<unsigned long long>(line.substr(want.size()));
    if (inode && sockets.contains(*inode)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> agents_holding_port(const std::string& data_folder, uint16_t port) {
  std::vector<std::string> out;
  if (data_folder.empty() || port == 0) return out;
  const auto sockets = sockets_at(port);
  if (sockets.empty()) return out;
  std::error_code ec;
  const std::filesystem::path layers = std::filesystem::path(data_folder) / "cache-layers";
  for (const auto& agent : std::filesystem::directory_iterator(layers, ec)) {
    const std::string id = agent.path().filename().string();
    if (cache_layers_folder(data_folder, id).empty()) continue;
    std::error_code inner;
    for (const auto& entry : std::filesystem::directory_iterator(agent.path(), inner)) {
      if (!entry.path().filename().string().starts_with("binds-")) continue;
      if (record_holds(entry.path(), port, sockets)) {
        out.push_back(id);
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string port_held_notice(uint16_t port, const std::vector<std::string>& agents) {
  return fmt::format(
      "Port {} on this computer is held by a sandboxed run of {}, which started before this server was saved: until "
      "that run ends, what is sent to this server may reach the run instead.",
      port, fmt::join(agents, ", "));
}

}  // namespace pellakin::sandbox
