#include "engine/src/dispatch_args/args.hpp"

#include <fmt/core.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/process/program_text.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::dispatch {

std::string arg_key_name(std::string_view param) {
  if (param.starts_with("r#")) param.remove_prefix(2);
  std::string out;
  out.reserve(param.size());
  bool raise = false;
  std::size_t pos = 0;
  while (pos < param.size()) {
    std::size_t start = pos;
    char32_t cp = text::next_code_point(param, pos);
    if (cp == U'_') {
      // Only marks the next character once something has been written.
      if (!out.empty()) raise = true;
      continue;
    }
    std::string_view ch = param.substr(start, pos - start);
    out += raise ? text::to_upper(ch) : std::string(ch);
    raise = false;
  }
  return out;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

Result<int64_t> json_as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail(json::invalid_value(v, "i64"));
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return fail(json::invalid_type(v, "i64"));
}

Result<int32_t> json_as_i32(const Json& v) {
  if (!v.is_number_integer()) return fail(json::invalid_type(v, "i32"));
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return fail(json::invalid_value(v, "i32"));
    return static_cast<int32_t>(u);
  }
  auto i = v.get<int64_t>();
  if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
    return fail(json::invalid_value(v, "i32"));
  return static_cast<int32_t>(i);
}

Result<uint64_t> json_as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < 0) return fail(json::invalid_value(v, "u64"));
    return static_cast<uint64_t>(i);
  }
  return fail(json::invalid_type(v, "u64"));
}

Result<double> json_as_f64(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return fail(json::invalid_type(v, "f64"));
}

Result<bool> json_as_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return fail(json::invalid_type(v, "a boolean"));
}

Result<std::string> json_as_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(json::invalid_type(v, "a string"));
}

Result<std::vector<std::string>> json_as_strings(const Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = json_as_string(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::vector<int64_t>> json_as_i64s(const Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<int64_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto n = json_as_i64(e);
    if (!n) return std::unexpected(n.error());
    out.push_back(*n);
  }
  return out;
}

Result<std::map<std::string, std::string>> json_as_string_map(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto s = json_as_string(it.value());
    if (!s) return std::unexpected(s.error());
    out.emplace(it.key(), std::move(*s));
  }
  return out;
}

std::string program_argument_reason(std::size_t bytes) {
  return fmt::format("must be at most {} bytes, the most one program argument holds (it is {})",
                     process::max_argument_bytes, bytes);
}

Status check_system_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return fail(std::string(kNulReason));
  return {};
}

Status check_argument_text(std::string_view text) {
  if (auto ok = check_system_text(text); !ok) return ok;
  if (text.size() > process::max_argument_bytes) return fail(program_argument_reason(text.size()));
  return {};
}

std::string unit_json() { return "null"; }

Result<std::string> take_unit_reply(const Status& result) {
  if (!result) return std::unexpected(result.error());
  return unit_json();
}

Result<std::string> take_record_reply(const Result<Json>& result) {
  if (!result) return std::unexpected(result.error());
  return json::write(*result);
}

Result<std::string> take_text_reply(const Result<std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return json::write(Json(*result));
}

}  // namespace pellakin::dispatch
