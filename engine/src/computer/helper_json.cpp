#include "engine/src/computer/helper_json.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace pellakin::computer {
namespace {

int32_t round_clamp(double d) {
  if (std::isnan(d)) return 0;
  double r = std::round(d);  // half away from zero
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

std::optional<double> finite_number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}


}  // namespace

std::string json_first_string(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return {};
  for (std::string_view k : keys) {
    auto it = value.find(std::string(k));
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

bool json_any_true(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return false;
  for (std::string_view k : keys) {
    auto it = value.find(std::string(k));
    if (it != value.end() && it->is_boolean() && it->get<bool>()) return true;
  }
  return false;
}

const Json* json_member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<ElementBounds> json_element_bounds(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* b = nullptr;
  for (const char* k : {"bounds", "rect", "frame"})
    if ((b = json_member(value, k))) break;
  if (!b) return std::nullopt;
  std::optional<double> x, y, w, h;
  if (b->is_object()) {
    x = finite_number(json_member(*b, "x"));
    y = finite_number(json_member(*b, "y"));
    const Json* wj = json_member(*b, "width");
    w = finite_number(wj ? wj : json_member(*b, "w"));
    const Json* hj = json_member(*b, "height");
    h = finite_number(hj ? hj : json_member(*b, "h"));
  } else if (b->is_array() && b->size() == 4) {
    x = finite_number(&(*b)[0]);
    y = finite_number(&(*b)[1]);
    w = finite_number(&(*b)[2]);
    h = finite_number(&(*b)[3]);
  }
  if (!x || !y || !w || !h) return std::nullopt;
  ElementBounds r{round_clamp(*x), round_clamp(*y), round_clamp(*w), round_clamp(*h)};
  if (r.width < 0 || r.width > 99'999 || r.height < 0 || r.height > 99'999) return std::nullopt;
  return r;
}

}  // namespace pellakin::computer
