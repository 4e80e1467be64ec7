#pragma once
// The computer backend of this engine: the pinned helper program for accessibility reads and
// element actions, the screenshot tools, and the desktop layer's own calls.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/computer/helper_install.hpp"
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
  // The engine's stop counter; none: the backend keeps its own.
  std::atomic<uint64_t>* stop_generation = nullptr;
};

class RealComputer final : public ComputerBackend {
 public:
  explicit RealComputer(RealComputerSetup setup);

  bool helper_available() override;
  Result<PermissionState> permission_state() override;
  Result<Screenshot> capture_screenshot(std::optional<ScreenRegion> region, uint32_t max_side) override;
  void raise_stop_generation() override;

  const RealComputerSetup& setup() const { return setup_; }
  const std::atomic<uint64_t>& stop_generation() const { return *generation_; }

  // Every helper request passes this lock for its check; it guards `helper_check`.
  std::mutex helper_lock;
  std::optional<HelperCheck> helper_check;

 private:
  RealComputerSetup setup_;
  std::atomic<uint64_t> own_generation_{0};
  std::atomic<uint64_t>* generation_;
};

}  // namespace pellakin::computer
