#pragma once
// Pixel mouse actions posted by the engine itself: clicks, moves, drags and scrolls at screen
// points, and a click at the centre of an element whose bounds a snapshot gave. No path out of
// a click or drag leaves a button held down.
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/computer/computer_backend.hpp"

namespace pellakin::computer {

class RealComputer;

Status mouse_action(RealComputer& computer, const MouseAction& action, const StopFlag& stop);
Status click_element_by_mouse(RealComputer& computer, const std::string& ref, const std::optional<Bounds>& bounds,
                              const StopFlag& stop);

}  // namespace pellakin::computer
