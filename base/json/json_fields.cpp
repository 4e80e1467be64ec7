#include "base/json/json_fields.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace pellakin::json::fields {
namespace {

// Unsigned integers up to `max`: a negative number is a wrong value, a fraction a wrong type.
Result<uint64_t> unsigned_value(const Json& v, uint64_t max, std::string_view expected) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) return fail(json::invalid_value(v, expected));
    return n;
  }
  if (v.is_number_integer()) return fail(json::invalid_value(v, expected));  // negative
  return fail(json::invalid_type(v, expected));
}

}  // namespace

Status read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return fail(json::invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Status read_opt_bool(const Json& v, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_boolean()) return fail(json::invalid_type(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Status read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

Status read_opt_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  out = v.get<std::string>();
  return {};
}

Status read_u32(const Json& v, uint32_t& out) {
  auto n = unsigned_value(v, std::numeric_limits<uint32_t>::max(), "u32");
  if (!n) return std::unexpected(n.error());
  out = static_cast<uint32_t>(*n);
  return {};
}

Status read_u64(const Json& v, uint64_t& out) {
  auto n = unsigned_value(v, std::numeric_limits<uint64_t>::max(), "u64");
  if (!n) return std::unexpected(n.error());
  out = *n;
  return {};
}

Status read_i64(const Json& v, int64_t& out) {
  if (auto n = json::as_int64(v)) {
    out = *n;
    return {};
  }
  if (v.is_number_integer()) return fail(json::invalid_value(v, "i64"));  // beyond the range
  return fail(json::invalid_type(v, "i64"));
}

namespace {

// null reads as absent, anything else by the reader of the value.
template <class T>
Status read_or_null(const Json& v, std::optional<T>& out, Status (*read)(const Json&, T&)) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T n{};
  if (auto r = read(v, n); !r) return r;
  out = n;
  return {};
}

}  // namespace

Status read_opt_i64(const Json& v, std::optional<int64_t>& out) { return read_or_null(v, out, &read_i64); }
Status read_opt_u32(const Json& v, std::optional<uint32_t>& out) { return read_or_null(v, out, &read_u32); }
Status read_opt_u64(const Json& v, std::optional<uint64_t>& out) { return read_or_null(v, out, &read_u64); }

Status read_opt_f64(const Json& v, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_number()) return fail(json::invalid_type(v, "f64"));
  out = v.get<double>();
  return {};
}

Status read_text_list(const Json& v, std::vector<std::string>& out) {
  return read_list(v, out, [](const Json& e, std::string& s) { return read_text(e, s); });
}

StructReader& StructReader::required(std::string_view key, ReadValue read) {
  fields_.push_back({key, true, std::move(read)});
  return *this;
}

StructReader& StructReader::optional(std::string_view key, ReadValue read) {
  fields_.push_back({key, false, std::move(read)});
  return *this;
}

StructReader& StructReader::refuse_unknown_alone() {
  refuse_unknown_alone_ = true;
  return *this;
}

namespace {

// serde's words for a member no field has: "expected `a`", "`a` or `b`", "one of `a`, `b`, …".
std::string unknown_field_text(std::string_view key, const std::vector<std::string_view>& known) {
  std::string expected;
  if (known.empty()) expected = "there are no fields";
  else if (known.size() == 1) expected = fmt::format("expected `{}`", known[0]);
  else if (known.size() == 2) expected = fmt::format("expected `{}` or `{}`", known[0], known[1]);
  else expected = fmt::format("expected one of `{}`", fmt::join(known, "`, `"));
  return fmt::format("unknown field `{}`, {}", key, expected);
}

}  // namespace

Status StructReader::read(const Json& value) const {
  if (value.is_array() && array_form_ != ArrayForm::refused) return read_array(value);
  if (!value.is_object()) return fail(json::invalid_type(value, fmt::format("struct {}", name_)));
  const auto field_of = [&](const std::string& key) {
    return std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.key == key; });
  };
  const bool refuse_unknown =
      refuse_unknown_alone_ && std::none_of(value.items().begin(), value.items().end(),
                                            [&](const auto& m) { return field_of(m.key()) != fields_.end(); });
  std::vector<bool> seen(fields_.size(), false);
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto field = field_of(it.key());
    if (field == fields_.end()) {
      if (!refuse_unknown) continue;
      std::vector<std::string_view> known;
      for (const auto& f : fields_) known.push_back(f.key);
      return fail(unknown_field_text(it.key(), known));
    }
    auto index = static_cast<std::size_t>(field - fields_.begin());
    // A parsed value cannot repeat a member, but a value built in memory may have been merged.
    if (seen[index]) return failf("duplicate field `{}`", field->key);
    seen[index] = true;
    if (auto r = field->read(it.value()); !r) return r;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].required && !seen[i]) return failf("missing field `{}`", fields_[i].key);
  }
  return {};
}

Status StructReader::read_array(const Json& value) const {
  std::size_t n = value.size();
  bool length_ok = array_form_ == ArrayForm::every_field ? n == fields_.size() : n <= fields_.size();
  if (!length_ok) {
    return failf("invalid length {}, expected struct {} with {} elements", n, name_, fields_.size());
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (auto r = fields_[i].read(value[i]); !r) return r;
  }
  return {};
}

Result<Json> parse_text(std::string_view text) { return json::parse(text); }

Json value_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json value_or_null(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json value_or_null(const std::optional<uint32_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json value_or_null(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }
Json finite_or_null(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }

Json text_array(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

}  // namespace pellakin::json::fields
