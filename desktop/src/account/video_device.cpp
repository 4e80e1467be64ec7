#include "desktop/src/account/video_device.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/rt/runtime.hpp"
#include "desktop/src/app/app_context.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/account/host_name.hpp"

namespace pellakin::desktop {

std::string device_registration_body(const std::string& name) {
  return json::write(Json{{"app_version", kVersion}, {"name", name}, {"platform", "linux"}});
}

std::optional<DeviceRegistration> register_video_device(AppState& app) {
  auto session = app.session ? app.session->current_session() : std::nullopt;
  if (!session || !app.http) return std::nullopt;
  http::HttpRequest request;
  request.method = "POST";
  request.url = service_base(app.base_url) + "/api/video/devices";
  with_bearer(request, session->token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = device_registration_body(host_name());
  auto answer = app.http->send(request);
  if (!answer) return DeviceRegistration{log::Level::warn, fmt::format("video: device registration failed ({})", answer.error())};
  const long status = answer->status;
  if (status >= 200 && status <= 299) return DeviceRegistration{log::Level::info, "video: device registered"};
  if (status == 401 || status == 403 || status == 404)
    return DeviceRegistration{log::Level::info, fmt::format("video: device not registered (HTTP {})", status)};
  return DeviceRegistration{log::Level::warn, fmt::format("video: device registration failed (HTTP {})", status)};
}

void spawn_register_device(std::shared_ptr<AppState> app) {
  // The request and host name block: the blocking pool, not a runtime worker.
  rt::submit_blocking([app = std::move(app)] {
    if (auto outcome = register_video_device(*app)) log::write(outcome->level, log::kVideoDevice, outcome->text);
  });
}

}  // namespace pellakin::desktop
