#include "desktop/src/platform/automation_bridge.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "desktop/src/tracker/time_settings.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::size_t kBridgeLineLimit = 16 * 1024;
constexpr int32_t kBridgeNotRunning = -600;
constexpr int32_t kBridgeTimedOut = -1712;
constexpr int kBridgeAnswerSeconds = 1;
constexpr int kBridgePromptSeconds = 120;

bool known_browser_id(const std::string& id) {
  for (const auto& browser : tracker::known_browsers)
    if (browser.bundle_id == id) return true;
  return false;
}

// The folder is the user's own and closed to everyone else: a socket there was put by this user.
bool bridge_folder_trusted(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
}

class BridgeSocket {
 public:
  BridgeSocket() = default;
  BridgeSocket(const BridgeSocket&) = delete;
  BridgeSocket& operator=(const BridgeSocket&) = delete;
  ~BridgeSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connected to the bridge of a known browser, checked folder and peer.
  bool connect(const std::string& bundle_id) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime || !known_browser_id(bundle_id)) return false;
    const std::string folder = std::string(runtime) + "/corvessa-automation";
    if (!bridge_folder_trusted(folder)) return false;
    const std::string path = folder + "/" + bundle_id + ".sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    set_limit(kBridgeAnswerSeconds);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) return false;
    return true;
  }

  void set_limit(int seconds) {
    timeval limit{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  }

  // One line out, one line back; none when the answer is missing, too long or not an object.
  std::optional<Json> ask(const Json& question) {
    const std::string line = json::write(question) + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return std::nullopt;
    std::string got;
    char buf[4096];
    while (got.find('\n') == std::string::npos) {
      if (got.size() > kBridgeLineLimit) return std::nullopt;
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return std::nullopt;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const auto nl = got.find('\n');
    if (nl > kBridgeLineLimit) return std::nullopt;
    auto parsed = json::parse(std::string_view(got).substr(0, nl));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return *parsed;
  }

 private:
  int fd_ = -1;
};

std::optional<int32_t> integer_member(const Json& reply, const char* key) {
  const auto it = reply.find(key);
  if (it == reply.end() || !it->is_number_integer()) return std::nullopt;
  const auto value = it->get<int64_t>();
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

std::optional<int32_t> bridge_permission_status(const std::string& bundle_id, bool ask) {
  BridgeSocket socket;
  if (!socket.connect(bundle_id)) return kBridgeNotRunning;
  if (ask) socket.set_limit(kBridgePromptSeconds);
  const auto reply = socket.ask(Json{{"op", "permission"}, {"ask", ask}});
  if (!reply) return std::nullopt;
  return integer_member(*reply, "status");
}

GetDataReply bridge_get_data(const std::string& bundle_id, const ObjectSpecifier& specifier) {
  BridgeSocket socket;
  if (!socket.connect(bundle_id)) return {kBridgeNotRunning, std::nullopt, std::nullopt};
  Json path = Json::array();
  for (const auto& step : specifier.steps) {
    if (step.form == *four_char_code("indx"))
      path.push_back(Json::array({four_char_text(step.want), step.index}));
    else
      path.push_back(Json::array({four_char_text(step.want), four_char_text(step.property)}));
  }
  const auto reply = socket.ask(Json{{"op", "get"}, {"path", std::move(path)}});
  if (!reply) return {kBridgeTimedOut, std::nullopt, std::nullopt};
  GetDataReply out;
  out.error_number = integer_member(*reply, "errn");
  if (const auto it = reply->find("text"); it != reply->end() && it->is_string()) out.direct_text = it->get<std::string>();
  return out;
}

bool bridge_listening(const std::string& bundle_id) {
  BridgeSocket socket;
  return socket.connect(bundle_id);
}

}  // namespace pellakin::desktop
