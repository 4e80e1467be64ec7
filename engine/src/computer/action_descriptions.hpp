#pragma once
// The texts that show the owner what an agent is about to do (an approval's title and detail)
// and the log detail of a pixel mouse action; the app-list match of "Only allowed apps".
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/computer/tool_args.hpp"

namespace pellakin::computer {

// Where a pixel mouse action lands on screen.
struct PixelTarget {
  int32_t x = 0, y = 0;
  std::optional<std::pair<int32_t, int32_t>> drop;
  std::string window_title;
};

struct ActionDescription {
  std::string summary;
  std::string prompt;
};

const char* mouse_kind_label(act::MouseKind kind);
// Secrets in typed texts and addresses are masked.
ActionDescription describe_computer_action(const ComputerAction& action, std::string_view app,
                                           const std::optional<std::string>& target,
                                           const std::optional<PixelTarget>& point, const std::vector<std::string>& reasons,
                                           bool ask_to_confirm, bool secure_text);
std::string describe_mouse_detail(const act::Mouse& mouse, const std::optional<PixelTarget>& point);

bool app_in_list(std::string_view app, const std::vector<std::string>& list);
bool maybe_app_in_list(const std::optional<std::string>& app, const std::vector<std::string>& list);

}  // namespace pellakin::computer
