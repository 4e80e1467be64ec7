#pragma once
// The computer backend of this engine: the pinned helper program for accessibility reads and
// element actions, the screenshot tools, and the desktop layer's own calls.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/computer/helper_install.hpp"
#include "engine/src/computer/key_input.hpp"
#include "engine/src/core/host_states.hpp"
#include "engine/src/platform/mac_system.hpp"

namespace pellakin::computer {

struct RealComputerSetup {
  std::filesystem::path computer_dir;  // "computer" in the data folder
  core::MacToolPaths tools;
  // Where fresh copies of the helper files come from; none outside an installed engine.
  std::optional<std::filesystem::path> bundle_binaries;
  std::optional<core::HelperPin> pins;
  std::chrono::milliseconds helper_timeout{10'000};  // per helper attempt
  std::chrono::milliseconds tool_timeout{15'000};    // per screenshot tool run
  std::shared_ptr<platform::MacSystem> system;        // none: no desktop layer, no permissions
  std::shared_ptr<platform::KeyboardPoster> keyboard;
  // The engine's own "keymap" run: which key types each character in the current layout.
  std::vector<std::string> keymap_command;
  // The engine's stop counter; none: the backend keeps its own.
  std::atomic<uint64_t>* stop_generation = nullptr;
};

class RealComputer final : public ComputerBackend {
 public:
  explicit RealComputer(RealComputerSetup setup);

  bool helper_available() override;
  Result<PermissionState> permission_state() override;
  Result<FrontWindow> front_window() override;
  std::optional<BrowserPages> read_browser_pages() override;
  std::optional<FrontWindow> top_window() override;
  Result<std::optional<Bounds>> app_window_frame(const std::string& app) override;
  Result<std::optional<SnapshotNode>> focused_element_of_front() override;
  Result<std::vector<AppEntry>> helper_list_apps() override;
  Result<std::vector<std::pair<std::string, std::string>>> window_titles(const std::optional<std::string>& app) override;
  Result<Snapshot> helper_snapshot(const SnapshotRequest& request) override;
  Status helper_click(const std::string& ref) override;
  Status helper_set_value(const std::string& ref, const std::string& value) override;
  Status helper_press(const std::string& combo) override;
  Status helper_type(const std::string& text) override;
  Status helper_scroll(const std::string& ref, const std::string& direction, uint32_t amount) override;
  Status open_app(const std::string& name) override;
  Status open_url(const std::string& url) override;
  Result<Screenshot> capture_screenshot(std::optional<ScreenRegion> region, uint32_t max_side) override;
  Result<std::vector<HelperDisplay>> helper_list_displays() override;
  Result<std::vector<ScreenWindow>> list_screen_windows() override;
  Result<std::vector<RaisedWindow>> raised_windows() override;
  Status mouse_action(const MouseAction& action, const StopFlag& stop) override;
  Status click_element_by_mouse(const std::string& ref, const std::optional<Bounds>& bounds,
                                const StopFlag& stop) override;
  void release_held_buttons() override;
  void raise_stop_generation() override;
  std::optional<InputActivity> input_activity() override;
  Result<bool> helper_wait(const HelperWaitRequest& request, const StopFlag& stop) override;

  KeymapCache& keymap() { return keymap_; }

  const RealComputerSetup& setup() const { return setup_; }
  const std::atomic<uint64_t>& stop_generation() const { return *generation_; }

  // Every helper request passes this lock for its check; it guards `helper_check`.
  std::mutex helper_lock;
  std::optional<HelperCheck> helper_check;

 private:
  RealComputerSetup setup_;
  std::atomic<uint64_t> own_generation_{0};
  std::atomic<uint64_t>* generation_;
  KeymapCache keymap_;
};

}  // namespace pellakin::computer
