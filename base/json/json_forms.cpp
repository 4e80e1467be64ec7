#include "base/json/json_forms.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"

namespace pellakin::json {
namespace {
constexpr std::size_t clip_chars = 4096;

const std::string* text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}
}  // namespace

std::optional<std::string_view> json_id_str(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  if (auto id = text_member(value, "id")) return std::string_view(*id);
  return std::nullopt;
}

std::string mcp_protocol_version(const Json& params, std::string_view server_default) {
  static constexpr std::string_view released[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
  const std::string* asked = params.is_object() ? text_member(params, "protocolVersion") : nullptr;
  if (asked && std::find(std::begin(released), std::end(released), *asked) != std::end(released)) return *asked;
  return std::string(server_default);
}

// Keys are put in byte order, so the block reads the same from either writer.
std::optional<Json> mcp_content_block(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto type = text_member(item, "type");
  if (!type) return std::nullopt;
  if (*type == "image") {
    auto data = text_member(item, "data");
    auto mime = text_member(item, "mimeType");
    if (!data || !mime) return std::nullopt;
    return Json{{"data", *data}, {"mimeType", *mime}, {"type", "image"}};
  }
  if (*type == "text") {
    auto text = text_member(item, "text");
    if (!text) return std::nullopt;
    return Json{{"text", *text}, {"type", "text"}};
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, Json>> clipped_string_entries(const Json& value) {
  std::vector<std::pair<std::string, Json>> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    std::size_t end = 0;
    for (std::size_t i = 0; i < clip_chars && end < text.size(); ++i) text::next_code_point(text, end);
    out.emplace_back(it.key(), Json(text.substr(0, end)));
  }
  // Our objects keep insertion order; the walk is in key order all the same.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<std::pair<Json, double>> json_value_probability(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto value = item.find("value");
  auto probability = item.find("probability");
  if (value == item.end() || probability == item.end() || !probability->is_number()) return std::nullopt;
  double p = probability->get<double>();
  if (!(p >= 0.0 && p <= 1.0)) return std::nullopt;  // NaN fails both comparisons
  return std::pair<Json, double>(*value, p);
}

}  // namespace pellakin::json
