#include "desktop/src/platform/automation_bridge.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::size_t kBridgeTextLimit = 8192;
constexpr std::size_t kBridgeLineLimit = 64 * 1024;

struct BridgeAnswer {
  bool connected = false;
  std::optional<Json> reply;
};

// A bundle id names a file in the bridge folder: nothing that could leave it.
bool bridge_name_allowed(const std::string& id) {
  if (id.empty() || id.starts_with('.')) return false;
  for (char c : id)
    if (c == '/' || c == '\0') return false;
  return true;
}

BridgeAnswer ask_bridge(const std::string& bundle_id, const Json& question) {
  BridgeAnswer out;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime || !bridge_name_allowed(bundle_id)) return out;
  const std::string path = std::string(runtime) + "/corvessa-automation/" + bundle_id + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return out;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return out;
  }
  out.connected = true;
  const std::string line = json::write(question) + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return out;
  }
  std::string got;
  char buf[4096];
  while (got.find('\n') == std::string::npos && got.size() < kBridgeLineLimit) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto nl = got.find('\n');
  if (nl == std::string::npos) return out;
  if (auto parsed = json::parse(std::string_view(got).substr(0, nl)); parsed && parsed->is_object()) out.reply = *parsed;
  return out;
}

}  // namespace

AutomationPermission bridge_permission(const std::string& bundle_id) {
  const auto answer = ask_bridge(bundle_id, Json{{"op", "permission"}});
  if (!answer.connected) return AutomationPermission::not_running;
  if (!answer.reply || !answer.reply->contains("status") || !(*answer.reply)["status"].is_number_integer())
    return AutomationPermission::unavailable;
  switch ((*answer.reply)["status"].get<int64_t>()) {
    case 0: return AutomationPermission::granted;
    case -1744: return AutomationPermission::needs_consent;
    case -1743: return AutomationPermission::denied;
    case -600: return AutomationPermission::not_running;
    default: return AutomationPermission::unavailable;
  }
}

std::optional<std::string> bridge_text(const std::string& bundle_id, const std::vector<std::string>& path) {
  Json steps = Json::array();
  for (const auto& p : path) steps.push_back(p);
  const auto answer = ask_bridge(bundle_id, Json{{"op", "get"}, {"path", steps}});
  if (!answer.reply || !answer.reply->contains("text") || !(*answer.reply)["text"].is_string()) return std::nullopt;
  auto text = (*answer.reply)["text"].get<std::string>();
  if (text.empty() || text.size() > kBridgeTextLimit || !text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace pellakin::desktop
