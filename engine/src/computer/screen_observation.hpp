#pragma once
// What an action changed on screen, told as untrusted screen content.
#include <optional>
#include <string>
#include <vector>

#include "engine/src/computer/computer_backend.hpp"

namespace pellakin::computer {

std::vector<std::string> element_lines(const std::vector<SnapshotNode>& nodes);
// Empty when there is nothing to say.
std::string observation_text(const std::optional<FrontWindow>& front, const std::optional<Snapshot>& before,
                             const std::optional<Snapshot>& after);

}  // namespace pellakin::computer
