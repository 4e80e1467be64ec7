#include "engine/src/computer/helper_records.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "base/text/utf8.hpp"

namespace pellakin::computer {
namespace {

constexpr std::array<std::string_view, 24> kInteractiveRoles = {
    "button",   "textfield", "textarea",    "searchfield", "securetextfield", "checkbox", "radiobutton", "switch",
    "slider",   "link",      "menuitem",    "menu",        "menubutton",      "popupbutton", "combobox", "tab",
    "tabitem",  "disclosure", "stepper",    "colorwell",   "datefield",       "timefield", "listbox",  "togglebutton"};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A member's text as an element shows it: a non-blank text as it is, a number as written, a
// boolean as "true" or "false".
std::optional<std::string> element_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (text::trim(s).empty()) return std::nullopt;
    return s;
  }
  if (it->is_number()) return json::write(*it);
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  return std::nullopt;
}

}  // namespace

bool is_valid_ref_id(std::string_view text) {
  if (text.empty() || text.front() != '@') return false;
  std::string_view rest = text.substr(1);
  auto mark = rest.find(":e");
  if (mark == std::string_view::npos) return false;
  std::string_view name = rest.substr(0, mark), digits = rest.substr(mark + 2);
  if (name.empty() || name.size() > 32 || digits.empty() || digits.size() > 9) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

SnapshotNode snapshot_node_from_json(const Json& element, std::string_view ref_id, bool interactive) {
  SnapshotNode node;
  const Json empty = Json::object();
  const Json& e = element.is_object() ? element : empty;
  if (auto r = e.find("role"); r != e.end() && r->is_string()) node.role = text::to_lower(text::trim(r->get<std::string>()));
  for (const char* key : {"name", "title", "description"}) {
    if (auto t = element_text(e, key)) {
      node.name = std::move(*t);
      break;
    }
  }
  std::vector<std::string> states;
  if (auto s = e.find("states"); s != e.end() && s->is_array()) {
    for (const auto& item : *s) {
      if (item.is_string()) states.push_back(item.get<std::string>());
    }
  }
  auto has_state = [&](std::string_view state) { return std::find(states.begin(), states.end(), state) != states.end(); };
  node.secure = node.role.find("secure") != std::string::npos || has_state("secure") || has_state("protected");
  if (has_state("disabled")) {
    node.enabled = false;
  } else if (!states.empty() && !has_state("enabled")) {
    node.enabled = false;
  } else {
    auto en = e.find("enabled");
    node.enabled = !(en != e.end() && en->is_boolean() && !en->get<bool>());
  }
  node.ref_id = std::string(ref_id);
  auto colon = node.ref_id.rfind(':');
  node.short_id = colon == std::string::npos ? node.ref_id : node.ref_id.substr(colon + 1);
  node.interactive =
      interactive || std::find(kInteractiveRoles.begin(), kInteractiveRoles.end(), node.role) != kInteractiveRoles.end();
  node.value = element_text(e, "value");
  node.placeholder = element_text(e, "placeholder");
  node.bounds = json_element_bounds(e);
  return node;
}

std::optional<SnapshotNode> first_node_with_ref(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto ref = item.find("ref_id");
    if (ref != item.end() && ref->is_string() && is_valid_ref_id(ref->get_ref<const std::string&>())) {
      return snapshot_node_from_json(item, ref->get<std::string>(), false);
    }
  }
  return std::nullopt;
}

std::optional<HelperDisplay> next_display(const Json& list, std::size_t* index) {
  if (!list.is_array()) return std::nullopt;
  while (*index < list.size()) {
    const Json& item = list[(*index)++];
    if (!item.is_object()) continue;
    auto bounds = json_element_bounds(item);
    if (!bounds || bounds->width <= 0 || bounds->height <= 0) continue;
    HelperDisplay display;
    display.bounds = *bounds;
    if (auto id = item.find("id"); id != item.end()) {
      if (id->is_number()) display.id = json::write(*id);
      else if (id->is_string()) display.id = id->get<std::string>();
    }
    if (auto s = item.find("scale"); s != item.end() && s->is_number()) {
      double v = s->get<double>();
      if (std::isfinite(v) && v > 0) display.scale = v;
    }
    for (const char* key : {"is_primary", "primary", "main"}) {
      auto p = item.find(key);
      if (p != item.end() && p->is_boolean() && p->get<bool>()) display.is_primary = true;
    }
    return display;
  }
  return std::nullopt;
}

Result<std::string> check_name(std::string_view text_in, std::size_t max_chars) {
  std::string_view trimmed = text::trim(text_in);
  if (trimmed.empty() || !text::is_valid_utf8(trimmed) || text::char_count(trimmed) > max_chars) return fail("invalid name");
  for (std::size_t pos = 0; pos < trimmed.size();) {
    char32_t cp = text::next_code_point(trimmed, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return fail("invalid name");
  }
  return std::string(trimmed);
}

std::optional<std::string> name_or_none(std::string_view text) {
  auto name = check_name(text, 200);
  if (!name) return std::nullopt;
  return std::move(*name);
}

}  // namespace pellakin::computer
