#include "desktop/testing/fake_model_hub.hpp"

#include <fmt/format.h>

namespace pellakin::desktop::testing {

int FakeModelHub::gets(const std::string& name) {
  int n = 0;
  for (const auto& r : service.requests()) n += r.target.ends_with("/" + name);
  return n;
}

std::optional<std::string> FakeModelHub::route(const FakeRequest& r) {
  if (special)
    if (auto answer = special(r)) return answer;
  auto name = r.target.substr(r.target.rfind('/') + 1);
  auto it = bodies.find(name);
  if (it == bodies.end()) return FakeService::answer(404, "text/plain", "no");
  auto at = r.head.find("Range: bytes=");
  if (at == std::string::npos) return FakeService::answer(200, "application/octet-stream", it->second);
  auto from = std::stoull(r.head.substr(at + 13));
  if (from >= it->second.size()) return FakeService::answer(416, "text/plain", "");
  return FakeService::answer(206, "application/octet-stream", it->second.substr(from),
                             fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, it->second.size() - 1,
                                         it->second.size()));
}

}  // namespace pellakin::desktop::testing
