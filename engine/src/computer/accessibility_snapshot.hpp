#pragma once
// Accessibility reads through the helper: the element tree of an app or window as a flat list
// of elements with refs, and the element of the front app that has keyboard focus.
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/computer/off_limits.hpp"
#include "engine/src/platform/mac_system.hpp"

namespace pellakin::computer {

class RealComputer;

inline constexpr std::size_t kSnapshotMaxDepth = 64;
inline constexpr std::size_t kSnapshotMaxNodes = 5000;

// The form of a ref only ("unknown ref, snapshot again"); whether it is still current is the
// snapshot store's business.
Status check_ref(std::string_view ref);

Result<Snapshot> helper_snapshot(RealComputer& computer, const SnapshotRequest& request);
// The snapshot of a helper reply's data.
Snapshot read_snapshot_reply(const Json& data, bool interactive_only);

Result<std::optional<SnapshotNode>> focused_element(RealComputer& computer, const std::optional<platform::FrontApp>& front);
Result<std::optional<SnapshotNode>> focused_element_of_front(RealComputer& computer);
std::optional<SnapshotNode> pick_focused_element(const Json& data);


}  // namespace pellakin::computer
