#pragma once
// The records read from the helper's replies (accessibility elements and displays), the check of
// its element refs, and the check of names before they go on its command line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/computer/helper_json.hpp"

namespace pellakin::computer {

struct SnapshotNode {
  std::string short_id;  // "e" and the digits of the ref id
  std::string ref_id;
  std::string role;  // trimmed, lower case
  std::string name;
  std::optional<std::string> value;
  std::optional<std::string> placeholder;
  std::optional<ElementBounds> bounds;
  bool interactive = false;
  bool secure = false;
  bool enabled = true;
};

struct HelperDisplay {
  std::string id;
  ElementBounds bounds;
  double scale = 1.0;
  bool is_primary = false;
};

// "@", 1 to 32 of [A-Za-z0-9_-], ":e", 1 to 9 digits.
bool is_valid_ref_id(std::string_view text);
SnapshotNode snapshot_node_from_json(const Json& element, std::string_view ref_id, bool interactive);
// The first object of the list whose "ref_id" is a valid ref id.
std::optional<SnapshotNode> first_node_with_ref(const Json& list);
// The next display of `list` from `*index` on, skipping those without a usable area; `*index`
// moves past it.
std::optional<HelperDisplay> next_display(const Json& list, std::size_t* index);

// The trimmed name, or "invalid name" when it is empty, longer than `max_chars` characters or
// holds a control character.
Result<std::string> check_name(std::string_view text, std::size_t max_chars);
std::optional<std::string> name_or_none(std::string_view text);

}  // namespace pellakin::computer
