#include "engine/src/computer/real_computer.hpp"

#include "engine/src/computer/helper_request.hpp"
#include "engine/src/computer/screenshot.hpp"

namespace pellakin::computer {

RealComputer::RealComputer(RealComputerSetup setup)
    : setup_(std::move(setup)), generation_(setup_.stop_generation ? setup_.stop_generation : &own_generation_) {}

bool RealComputer::helper_available() { return ensure_helper(*this).has_value(); }

Result<PermissionState> RealComputer::permission_state() { return computer::permission_state(*this); }

Result<Screenshot> RealComputer::capture_screenshot(std::optional<ScreenRegion> region, uint32_t max_side) {
  return computer::capture_screenshot(*this, region, max_side);
}

void RealComputer::raise_stop_generation() { generation_->fetch_add(1); }

}  // namespace pellakin::computer
