#include "engine/src/connector/run_options.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/core/uuid_text.hpp"
#include "base/text/terminal_text.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::connector {
namespace {

// A non-negative integer, or a finite non-negative float cut to its whole part.
std::optional<uint64_t> whole_count(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<uint64_t>(v);
  }
  if (it->is_number_float()) {
    double v = it->get<double>();
    if (!std::isfinite(v) || v < 0) return std::nullopt;
    if (v >= 1.8e19) return UINT64_MAX;
    return static_cast<uint64_t>(v);
  }
  return std::nullopt;
}

bool model_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

}  // namespace

std::string one_line_text(std::string_view text) { return std::string(text::trim(text::replace_controls(text, ""))); }

std::string multi_line_text(std::string_view text) { return text::replace_controls(text, "", true); }

std::optional<std::string> uuid_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 36 || !is_hyphenated_uuid(text)) return std::nullopt;
  return text;
}

std::optional<std::string> clean_task_title(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& raw = value.get_ref<const std::string&>();
  std::string spaced;
  for (std::size_t pos = 0; pos < raw.size();) {
    char32_t c = text::next_code_point(raw, pos);
    if (text::is_control_char(c)) c = U' ';
    text::append_code_point(spaced, c);
  }
  std::string cut(text::first_chars(text::trim(spaced), 200));
  std::string title(text::trim(cut));
  if (title.empty()) return std::nullopt;
  return title;
}

std::optional<ComputerUseLimits> computer_use_limits(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  ComputerUseLimits limits;
  if (auto n = whole_count(value, "max_actions")) limits.max_actions = static_cast<uint32_t>(std::clamp<uint64_t>(*n, 1, 500));
  if (auto n = whole_count(value, "max_seconds")) limits.max_seconds = std::clamp<uint64_t>(*n, 60, 7'200);
  return limits;
}

std::optional<ComputerUseModel> computer_use_model(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto model_it = value.find("model");
  if (model_it == value.end() || !model_it->is_string()) return std::nullopt;
  std::string model(text::trim(model_it->get_ref<const std::string&>()));
  if (model.empty() || model.size() > 80 || !std::all_of(model.begin(), model.end(), model_char)) return std::nullopt;
  if (text::ascii_lower(model) == "same") return std::nullopt;
  std::string effort = "high";
  if (auto it = value.find("effort"); it != value.end() && it->is_string()) {
    auto word = text::ascii_lower(text::trim(it->get_ref<const std::string&>()));
    if (word == "low" || word == "medium" || word == "high" || word == "xhigh" || word == "max") effort = word;
  }
  return ComputerUseModel{std::move(model), std::move(effort)};
}

}  // namespace pellakin::connector
