#include "engine/src/computer/mouse_actions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/src/computer/accessibility_snapshot.hpp"
#include "engine/src/computer/child_runner.hpp"
#include "engine/src/computer/clip_one_line.hpp"
#include "engine/src/computer/real_computer.hpp"

namespace pellakin::computer {
namespace {

using platform::MouseEvent;
using platform::MousePoint;
using std::chrono::milliseconds;

int32_t round_point(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // halves away from zero
  return static_cast<int32_t>(std::clamp(r, static_cast<double>(std::numeric_limits<int32_t>::min()),
                                         static_cast<double>(std::numeric_limits<int32_t>::max())));
}

int sign(int32_t v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

// The steps of one action: each checks the stop flag first.
class MouseSteps {
 public:
  MouseSteps(platform::MacSystem& system, const StopFlag& stop) : system_(system), stop_(stop) {}
  ~MouseSteps() { release_guard(); }

  Status check_stop() const {
    if (stop_ && stop_->load()) return fail(std::string(kStoppedMouseAction));
    return {};
  }

  Status move_pointer(MousePoint target) {
    MousePoint start = system_.mouse_location().value_or(target);
    const int steps = start == target ? 1 : 8;
    for (int i = 1; i <= steps; ++i) {
      if (auto s = check_stop(); !s) return s;
      MousePoint at{round_point(start.x + (static_cast<double>(target.x) - start.x) * i / steps),
                    round_point(start.y + (static_cast<double>(target.y) - start.y) * i / steps)};
      if (auto s = post(MouseEvent{MouseEvent::Kind::move, 0, 0, at, 0, 0, 0}); !s) return s;
      system_.sleep_for(milliseconds(8));
    }
    return {};
  }

  // Button down, with a guard that posts the button-up if the action ends before its release.
  Status press_button(int button, uint32_t count, uint64_t flags, MousePoint at) {
    guard_ = Guard{button, count, flags, at};
    return post(MouseEvent{MouseEvent::Kind::down, button, count, at, flags, 0, 0});
  }

  Status release_button(MousePoint at) {
    if (!guard_) return {};
    Guard g = *guard_;
    guard_.reset();
    return post(MouseEvent{MouseEvent::Kind::up, g.button, g.count, at, g.flags, 0, 0});
  }

  Status drag_to(MousePoint at) {
    if (guard_) guard_->last = at;
    return post(MouseEvent{MouseEvent::Kind::drag, 0, 1, at, 0, 0, 0});
  }

  Status post(const MouseEvent& event) { return system_.post_mouse_event(event); }
  void sleep(int ms) { system_.sleep_for(milliseconds(ms)); }

 private:
  struct Guard {
    int button = 0;
    uint32_t count = 0;
    uint64_t flags = 0;
    MousePoint last;
  };

  void release_guard() {
    if (!guard_) return;
    Guard g = *guard_;
    guard_.reset();
    (void)system_.post_mouse_event(MouseEvent{MouseEvent::Kind::up, g.button, g.count, g.last, g.flags, 0, 0});
  }

  platform::MacSystem& system_;
  const StopFlag& stop_;
  std::optional<Guard> guard_;
};

}  // namespace

Status mouse_action(RealComputer& computer, const MouseAction& action, const StopFlag& stop) {
  const auto& system = computer.setup().system;
  if (!system || !system->accessibility_trusted()) {
    return fail(
        "Pellakin needs Accessibility permission to move the mouse (System Settings > Privacy & Security > "
        "Accessibility)");
  }
  uint64_t flags = 0;
  for (const auto& m : action.modifiers) {
    if (m == "alt") flags |= platform::kAltFlag;
    else if (m == "cmd") flags |= platform::kCmdFlag;
    else if (m == "ctrl") flags |= platform::kCtrlFlag;
    else if (m == "shift") flags |= platform::kShiftFlag;
    else return failf("unknown modifier {}: use shift, cmd, alt or ctrl", clip_one_line(m, 20));
  }
  if (!action.modifiers.empty() && (action.kind == MouseAction::Kind::move || action.kind == MouseAction::Kind::drag)) {
    return fail("modifiers work only with clicks and scroll");
  }
  MouseSteps steps(*system, stop);
  if (auto s = steps.check_stop(); !s) return s;
  const MousePoint at{action.x, action.y};
  switch (action.kind) {
    case MouseAction::Kind::move:
      return steps.move_pointer(at);
    case MouseAction::Kind::click: {
      if (auto s = steps.move_pointer(at); !s) return s;
      const int count = std::clamp(action.first, 1, 3);
      for (int i = 1; i <= count; ++i) {
        if (auto s = steps.check_stop(); !s) return s;
        if (auto s = steps.press_button(action.button, static_cast<uint32_t>(i), flags, at); !s) return s;
        steps.sleep(30);
        if (auto s = steps.release_button(at); !s) return s;
        steps.sleep(40);
      }
      return {};
    }
    case MouseAction::Kind::drag: {
      if (auto s = steps.move_pointer(at); !s) return s;
      if (auto s = steps.press_button(0, 1, 0, at); !s) return s;
      steps.sleep(60);
      for (int i = 1; i <= 12; ++i) {
        if (auto s = steps.check_stop(); !s) return s;
        MousePoint p{round_point(action.x + (static_cast<double>(action.first) - action.x) * i / 12),
                     round_point(action.y + (static_cast<double>(action.second) - action.y) * i / 12)};
        if (auto s = steps.drag_to(p); !s) return s;
        steps.sleep(16);
      }
      return steps.release_button(MousePoint{action.first, action.second});
    }
    case MouseAction::Kind::scroll: {
      if (auto s = steps.move_pointer(at); !s) return s;
      const int32_t h = std::clamp(action.first, -100, 100), v = std::clamp(action.second, -100, 100);
      const int count = std::max(std::abs(h), std::abs(v));
      for (int i = 0; i < count; ++i) {
        if (auto s = steps.check_stop(); !s) return s;
        if (auto s = steps.post(MouseEvent{MouseEvent::Kind::scroll, 0, 0, at, flags, 40 * sign(h), 40 * sign(v)}); !s) {
          return s;
        }
        steps.sleep(12);
      }
      return {};
    }
  }
  return {};
}

Status click_element_by_mouse(RealComputer& computer, const std::string& ref, const std::optional<Bounds>& bounds,
                              const StopFlag& stop) {
  if (auto ok = check_ref(ref); !ok) return ok;
  if (!bounds || bounds->width <= 0 || bounds->height <= 0) {
    return fail("the element's position is unknown: take a screenshot and use computer_mouse");
  }
  MouseAction click;
  click.kind = MouseAction::Kind::click;
  click.first = 1;
  click.x = bounds->x + bounds->width / 2;
  click.y = bounds->y + bounds->height / 2;
  return mouse_action(computer, click, stop);
}

}  // namespace pellakin::computer
