#pragma once
// What the program and its accessibility reader process say to each other: one JSON object a
// line each way, a request {"op": …} (with "drop", the elements the program let go since its last
// request) and its answer. Elements of the reader's tree travel as numbers the reader hands out.
// The readers here give the empty value for a member that is missing or of another type.
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"
#include "desktop/src/platform/atspi_browser_tab.hpp"
#include "desktop/src/platform/ax_tree.hpp"

namespace pellakin::desktop::platform {

// The side mode's flag.
inline constexpr std::string_view kAccessibilityReaderFlag = "--accessibility-reader";

std::string wire_text(const Json& object, std::string_view key);
bool wire_flag(const Json& object, std::string_view key);
// An element's number; none for null or anything but a positive integer.
std::optional<int64_t> wire_element(const Json& object, std::string_view key);

// [x, y, width, height] or null.
Json frame_to_wire(const std::optional<AxFrame>& frame);
std::optional<AxFrame> frame_from_wire(const Json& value);

Json owner_to_wire(const AxOwner& owner);
AxOwner owner_from_wire(const Json& value);

// The front window a front-tab request names.
Json front_window_to_wire(const FrontWindowIdentity& front);
FrontWindowIdentity front_window_from_wire(const Json& value);

Json tab_reading_to_wire(const BrowserTabReading& reading);
BrowserTabReading tab_reading_from_wire(const Json& value);

}  // namespace pellakin::desktop::platform
