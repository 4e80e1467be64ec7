#include "engine/src/startup/hotkey_registrar.hpp"

#include <cstdlib>
#include <mutex>

#include "engine/src/platform/x11_key_grab.hpp"

namespace pellakin::startup {
namespace {

class X11HotkeyRegistrar final : public core::HotkeyRegistrar {
 public:
  Result<void> register_hotkey(const std::string& hotkey, std::function<void(bool)> callback) override {
    auto grabbed = platform::X11KeyGrab::grab(hotkey, std::move(callback));
    if (!grabbed) return std::unexpected(grabbed.error());
    std::lock_guard hold(mutex_);
    grab_ = std::move(*grabbed);
    return {};
  }
  void unregister() override {
    std::unique_ptr<platform::X11KeyGrab> ending;
    {
      std::lock_guard hold(mutex_);
      ending = std::move(grab_);
    }
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<platform::X11KeyGrab> grab_;
};

}  // namespace

std::shared_ptr<core::HotkeyRegistrar> system_hotkey_registrar() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  return std::make_shared<X11HotkeyRegistrar>();
}

}  // namespace pellakin::startup
