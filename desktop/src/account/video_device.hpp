#pragma once
// This computer on the service's list of video devices: one request at start-up and after each
// sign-in, never retried, its outcome only logged.
#include <memory>
#include <optional>
#include <string>

#include "desktop/src/log/log.hpp"

namespace pellakin::desktop {

struct AppState;

struct DeviceRegistration {
  log::Level level = log::Level::info;
  std::string text;
};

// {"app_version","name","platform"}, compact.
std::string device_registration_body(const std::string& name);
// The request, blocking; nothing without a current session (no request is made then).
std::optional<DeviceRegistration> register_video_device(AppState& app);
// Runs it on the blocking pool and logs the outcome; returns at once.
void spawn_register_device(std::shared_ptr<AppState> app);

}  // namespace pellakin::desktop
