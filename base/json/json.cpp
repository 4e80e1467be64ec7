#include "base/json/json.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/text/utf8.hpp"

namespace pellakin::json {
namespace {

using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// Builds the value like nlohmann's own DOM parser, refusing a member name seen twice in one object.
class StrictSax {
 public:
  explicit StrictSax(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (++depth_ > max_depth_) return too_deep();
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    if (!keys_.back().insert(k).second) {
      duplicate_ = k;
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > max_depth_) return too_deep();
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_token_ = last_token;
    error_id_ = ex.id;
    error_what_ = ex.what();
    return false;
  }

  std::size_t max_depth_ = SIZE_MAX;
  bool too_deep_ = false;
  std::optional<std::string> duplicate_;
  std::size_t error_position_ = 0;
  std::string error_token_;
  std::string error_what_;
  int error_id_ = 0;

 private:
  bool too_deep() {
    too_deep_ = true;
    return false;
  }
  DomParser dom_;
  std::vector<std::set<std::string>> keys_;
  std::size_t depth_ = 0;
};

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::string clean;
  if (!text::is_valid_utf8(s)) {
    clean = text::lossy_utf8(s);
    s = clean;
  }
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_value(std::string& out, const Json& v, bool sorted, int indent, int depth);

void newline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void write_object(std::string& out, const Json& v, bool sorted, int indent, int depth) {
  if (v.empty()) {
    out += "{}";
    return;
  }
  std::vector<std::pair<const std::string*, const Json*>> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
  if (sorted) {
    std::stable_sort(members.begin(), members.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
  }
  out.push_back('{');
  bool first = true;
  for (auto& [k, val] : members) {
    if (!first) out.push_back(',');
    first = false;
    newline(out, indent, depth + 1);
    write_string(out, *k);
    out += indent < 0 ? ":" : ": ";
    write_value(out, *val, sorted, indent, depth + 1);
  }
  newline(out, indent, depth);
  out.push_back('}');
}

void write_value(std::string& out, const Json& v, bool sorted, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: out += format_double(v.get<double>()); break;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, indent, depth + 1);
        write_value(out, e, sorted, indent, depth + 1);
      }
      newline(out, indent, depth);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: write_object(out, v, sorted, indent, depth); break;
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

// Offset of the opening bracket that nests deeper than `max_depth`, in text that is valid up to
// there.
std::size_t too_deep_offset(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

}  // namespace

Result<Json> parse(std::string_view text) { return parse(text, SIZE_MAX); }

Result<Json> parse(std::string_view text, std::size_t max_depth) {
  Json root;
  StrictSax sax(root);
  sax.max_depth_ = max_depth;
  bool ok;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (ok) return root;
  if (sax.too_deep_) {
    auto [line, col] = line_column(text, too_deep_offset(text, max_depth) + 1);
    return failf("recursion limit exceeded at line {} column {}", line, col);
  }
  if (sax.duplicate_) {
    return failf("duplicate field `{}`", *sax.duplicate_);
  }
  auto [line, col] = line_column(text, sax.error_position_);
  std::string what;
  bool at_end = sax.error_position_ >= text.size() &&
                sax.error_what_.find("unexpected end of input") != std::string::npos;
  if (at_end) {
    what = "EOF while parsing a value";
  } else if (sax.error_what_.find("expected end of input") != std::string::npos) {
    what = "trailing characters";
  } else if (sax.error_what_.find("invalid string") != std::string::npos ||
             sax.error_what_.find("control character") != std::string::npos) {
    what = "invalid string";
  } else if (sax.error_what_.find("number") != std::string::npos) {
    what = "invalid number";
  } else {
    what = "expected value";
  }
  if (at_end) std::tie(line, col) = line_column(text, text.size());
  return failf("{} at line {} column {}", what, line, col);
}

std::string write(const Json& value) {
  std::string out;
  out.reserve(128);
  write_value(out, value, false, -1, 0);
  return out;
}

std::string write_sorted(const Json& value) {
  std::string out;
  out.reserve(128);
  write_value(out, value, true, -1, 0);
  return out;
}

std::string write_pretty(const Json& value) {
  std::string out;
  write_value(out, value, false, 2, 0);
  return out;
}

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e[+-]XX": split the shortest digits from the exponent.
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-5 || magnitude >= 1e16)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += "e" + std::to_string(exp10);
    return out;
  }
  if (digits == "0") return out + "0.0";
  int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_double(v.get<double>()));
    case Json::value_t::string: return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

}  // namespace pellakin::json
