#pragma once
// Readers of fields in the computer helper program's JSON replies.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace pellakin::computer {

// The string value of the first listed key that holds a string; empty otherwise.
std::string json_first_string(const Json& value, std::initializer_list<std::string_view> keys);
// One of the keys holds the boolean true.
bool json_any_true(const Json& value, std::initializer_list<std::string_view> keys);

// The member of an object; none for a missing key or a value that is no object.
const Json* json_member(const Json& value, const char* key);

struct ElementBounds {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ElementBounds&) const = default;
};
// From the first present member of "bounds", "rect", "frame": an object with x, y, width or w,
// height or h, or an array of four numbers; all finite; width and height between 0 and 99,999.
std::optional<ElementBounds> json_element_bounds(const Json& value);

}  // namespace pellakin::computer
