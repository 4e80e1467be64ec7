#pragma once
// The tray's line "● {} is using this computer" while an assistant is at the controls.
#include <mutex>
#include <optional>
#include <string>

namespace pellakin::desktop {

struct IndicatorState {
  std::mutex mutex;
  std::optional<std::string> label;
};

}  // namespace pellakin::desktop
