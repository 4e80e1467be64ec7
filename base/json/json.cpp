#include "base/json/json.hpp"
#include "base/json/member_writer.hpp"
#include "base/json/parse_limits.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <vector>

#include "base/text/utf8.hpp"

namespace pellakin::json {
namespace {

using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// Builds the value like nlohmann's own DOM parser, refusing nesting deeper than max_depth (or,
// pruning, reading such a value as null) and (unless lenient) a member name seen twice in one
// object.
class StrictSax {
 public:
  StrictSax(Json& root, bool lenient, bool prune) : lenient_(lenient), prune_(prune), dom_(root, false) {}

  bool null() { return skip_ || dom_.null(); }
  bool boolean(bool v) { return skip_ || dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return skip_ || dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return skip_ || dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return skip_ || dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return skip_ || dom_.string(v); }
  bool binary(Json::binary_t& v) { return skip_ || dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    if (skip_) return true;
    if (!lenient_) keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    if (skip_) return true;
    if (!lenient_ && !keys_.back().insert(k).second) {
      duplicate_ = k;
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    if (leave()) return true;
    if (!lenient_) keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    if (skip_) return true;
    return dom_.start_array(n);
  }
  bool end_array() {
    if (leave()) return true;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_token_ = last_token;
    error_id_ = ex.id;
    error_what_ = ex.what();
    return false;
  }

  bool too_deep_ = false;
  std::optional<std::string> duplicate_;
  std::size_t error_position_ = 0;
  std::string error_token_;
  std::string error_what_;
  int error_id_ = 0;

 private:
  // False when the text is refused for its depth. Pruning, the value that goes too deep is a
  // null in its place and everything inside it is passed over.
  bool enter() {
    if (skip_) {
      ++skip_;
      return true;
    }
    if (depth_ + 1 <= max_depth) {
      ++depth_;
      return true;
    }
    if (!prune_) {
      too_deep_ = true;
      return false;
    }
    skip_ = 1;
    return dom_.null();
  }
  // True while passing over a pruned value (its own end included).
  bool leave() {
    if (skip_) {
      --skip_;
      return true;
    }
    --depth_;
    return false;
  }
  bool lenient_;
  bool prune_;
  DomParser dom_;
  std::vector<std::set<std::string>> keys_;
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;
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

constexpr std::size_t double_room = 48;

// The shortest text that reads back as the same `F` written into `out` (double_room bytes);
// returns its length.
template <class F>
std::size_t format_shortest_into(F value, char* out) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e[+-]XX": split the shortest digits from the exponent.
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  auto e = sci.find('e');
  char digits[24];
  std::size_t nd = 0;
  for (char c : sci.substr(0, e))
    if (c != '.') digits[nd++] = c;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  while (nd > 1 && digits[nd - 1] == '0') --nd;

  std::size_t n = 0;
  auto put = [&](char c) { out[n++] = c; };
  auto put_digits = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) put(digits[i]);
  };
  if (negative) put('-');
  double magnitude = std::fabs(value);
  if (magnitude != 0 && (magnitude < 1e-5 || magnitude >= 1e16)) {
    put(digits[0]);
    if (nd > 1) {
      put('.');
      put_digits(1, nd);
    }
    put('e');
    auto r = std::to_chars(out + n, out + double_room, exp10);
    return static_cast<std::size_t>(r.ptr - out);
  }
  if (nd == 1 && digits[0] == '0') {
    for (char c : {'0', '.', '0'}) put(c);
    return n;
  }
  int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    put('0');
    put('.');
    for (int i = 0; i < -point; ++i) put('0');
    put_digits(0, nd);
  } else if (static_cast<std::size_t>(point) >= nd) {
    put_digits(0, nd);
    for (std::size_t i = nd; i < static_cast<std::size_t>(point); ++i) put('0');
    put('.');
    put('0');
  } else {
    put_digits(0, static_cast<std::size_t>(point));
    put('.');
    put_digits(static_cast<std::size_t>(point), nd);
  }
  return n;
}

std::size_t format_double_into(double value, char* out) { return format_shortest_into(value, out); }

// Bytes each input byte takes in a written string: 1 as it is, 2 for a short escape, 6 for \u00XX.
constexpr std::array<unsigned char, 256> escape_widths = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 ? 6 : 1;
  for (int c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) t[c] = 2;
  return t;
}();

// The length of the leading run of printable ASCII that JSON writes as it is.
std::size_t plain_prefix(std::string_view s) {
  std::size_t plain = 0;
  while (plain < s.size()) {
    auto c = static_cast<unsigned char>(s[plain]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++plain;
  }
  return plain;
}

std::size_t escaped_len_valid(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += escape_widths[static_cast<unsigned char>(c)];
  return n;
}

std::size_t decimal_digits(uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Runs of characters that need no escape are appended whole: replies are mostly plain text.
void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Most texts are plain ASCII with nothing to escape: one pass, appended whole.
  if (plain_prefix(s) == s.size()) {
    out.append(s);
    out.push_back('"');
    return;
  }
  std::string clean;
  if (!text::is_valid_utf8(s)) {
    clean = text::lossy_utf8(s);
    s = clean;
  }
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

template <class N>
void write_number(std::string& out, N n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

void write_value(std::string& out, const Json& v, bool sorted, int indent, int depth);

void newline(std::string& out, int indent, int depth) {
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

void write_member(std::string& out, const std::string& key, const Json& val, bool sorted, int indent, int depth,
                  bool first) {
  if (!first) out.push_back(',');
  newline(out, indent, depth + 1);
  write_string(out, key);
  out += indent < 0 ? ":" : ": ";
  write_value(out, val, sorted, indent, depth + 1);
}

bool keys_in_order(const Json& v) {
  auto it = v.begin();
  const std::string* last = &it.key();
  for (++it; it != v.end(); ++it) {
    if (!(*last < it.key())) return false;
    last = &it.key();
  }
  return true;
}

void write_object(std::string& out, const Json& v, bool sorted, int indent, int depth) {
  if (v.empty()) {
    out += "{}";
    return;
  }
  out.push_back('{');
  if (sorted && !keys_in_order(v)) {
    using Member = std::pair<const std::string*, const Json*>;
    // Most objects are small: their members are sorted on the stack.
    std::array<Member, 32> near;
    std::vector<Member> far;
    std::span<Member> members(near.data(), v.size());
    if (v.size() > near.size()) {
      far.resize(v.size());
      members = std::span<Member>(far);
    }
    std::size_t n = 0;
    for (auto it = v.begin(); it != v.end(); ++it) members[n++] = Member(&it.key(), &it.value());
    // An object's keys are unique, so no order between equal keys needs keeping.
    std::sort(members.begin(), members.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
    for (std::size_t i = 0; i < members.size(); ++i)
      write_member(out, *members[i].first, *members[i].second, sorted, indent, depth, i == 0);
  } else {
    // Stored order, or already the sorted one (most records are built in key order).
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      write_member(out, it.key(), it.value(), sorted, indent, depth, first);
      first = false;
    }
  }
  newline(out, indent, depth);
  out.push_back('}');
}

void write_value(std::string& out, const Json& v, bool sorted, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: write_number(out, v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: write_number(out, v.get<uint64_t>()); break;
    case Json::value_t::number_float: {
      char buf[double_room];
      out.append(buf, format_double_into(v.get<double>(), buf));
      break;
    }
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
std::size_t too_deep_offset(std::string_view text) {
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

Result<Json> parse_as_given(std::string_view text, bool lenient, bool prune) {
  Json root;
  StrictSax sax(root, lenient, prune);
  bool ok;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (ok) return root;
  if (sax.too_deep_) {
    auto [line, col] = line_column(text, too_deep_offset(text) + 1);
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
  } else if (sax.error_what_.find("number overflow") != std::string::npos) {
    what = std::string(number_out_of_range);
  } else if (sax.error_what_.find("number") != std::string::npos) {
    what = "invalid number";
  } else {
    what = "expected value";
  }
  if (at_end) std::tie(line, col) = line_column(text, text.size());
  return failf("{} at line {} column {}", what, line, col);
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Result<Json> parse_trimmed(std::string_view text, bool lenient, bool prune = false) {
  // The JSON library's reader takes a NUL byte for the end of the text and would accept a value
  // followed by a NUL and anything at all; a NUL is never part of JSON text.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    auto [line, col] = line_column(text, nul + 1);
    return failf("NUL character at line {} column {}", line, col);
  }
  // Stored records and lists are often empty: no parser for those.
  if (text == "{}") return Json::object();
  if (text == "[]") return Json::array();
  // The lexer takes whitespace one character at a time (megabytes of padding cost seconds in a
  // sanitised build). A value never begins or ends with whitespace, so the padded text parses
  // to what its core parses to; a failure parses the text as given, for the message's place.
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin != end && json_space(*begin)) ++begin;
  while (end != begin && json_space(end[-1])) --end;
  if (begin != end && (begin != text.data() || end != text.data() + text.size())) {
    if (auto core = parse_as_given(std::string_view(begin, static_cast<std::size_t>(end - begin)), lenient, prune)) {
      return core;
    }
  }
  return parse_as_given(text, lenient, prune);
}

}  // namespace

Result<Json> parse(std::string_view text) { return parse_trimmed(text, false); }

std::optional<std::string> beyond_limits(std::string_view parse_error) {
  if (parse_error.starts_with("recursion limit exceeded")) return fmt::format("nested deeper than {} levels", max_depth);
  if (parse_error.starts_with(number_out_of_range)) return std::string(number_out_of_range);
  return std::nullopt;
}

Result<Json> parse_lenient(std::string_view text) { return parse_trimmed(text, true); }

Result<Json> parse_pruned(std::string_view text) { return parse_trimmed(text, false, true); }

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

MemberWriter::MemberWriter(std::string& out) : out_(out) { out_.push_back('{'); }

void MemberWriter::key(std::string_view name) {
  if (!first_) out_.push_back(',');
  first_ = false;
  write_string(out_, name);
  out_.push_back(':');
}

MemberWriter& MemberWriter::text(std::string_view name, std::string_view v) {
  key(name);
  write_string(out_, v);
  return *this;
}

MemberWriter& MemberWriter::opt_text(std::string_view name, const std::optional<std::string>& v) {
  if (!v) {
    key(name);
    out_ += "null";
    return *this;
  }
  return text(name, *v);
}

MemberWriter& MemberWriter::integer(std::string_view name, int64_t v) {
  key(name);
  write_number(out_, v);
  return *this;
}

MemberWriter& MemberWriter::opt_integer(std::string_view name, const std::optional<int64_t>& v) {
  if (!v) {
    key(name);
    out_ += "null";
    return *this;
  }
  return integer(name, *v);
}

MemberWriter& MemberWriter::flag(std::string_view name, bool v) {
  key(name);
  out_ += v ? "true" : "false";
  return *this;
}

MemberWriter& MemberWriter::number(std::string_view name, double v) {
  key(name);
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  char buf[double_room];
  out_.append(buf, format_double_into(v, buf));
  return *this;
}

MemberWriter& MemberWriter::value(std::string_view name, const Json& v) {
  key(name);
  write_value(out_, v, false, -1, 0);
  return *this;
}

MemberWriter& MemberWriter::text_array(std::string_view name, const std::vector<std::string>& values) {
  key(name);
  out_.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out_.push_back(',');
    write_string(out_, values[i]);
  }
  out_.push_back(']');
  return *this;
}

MemberWriter& MemberWriter::raw(std::string_view name, std::string_view written) {
  key(name);
  out_.append(written);
  return *this;
}

void MemberWriter::close() { out_.push_back('}'); }

std::string format_double(double value) {
  char out[double_room];
  return std::string(out, format_double_into(value, out));
}

std::string format_float(float value) {
  char out[double_room];
  return std::string(out, format_shortest_into(value, out));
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

std::optional<int64_t> as_int64(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return value.get<int64_t>();
}

}  // namespace pellakin::json

namespace pellakin {

std::size_t json_escaped_len(std::string_view text) {
  // Most texts are plain ASCII with nothing to escape: one pass gives their length as it is.
  if (json::plain_prefix(text) == text.size()) return text.size();
  // The writer replaces invalid UTF-8 before escaping; engine texts are valid, so this copy is rare.
  if (!text::is_valid_utf8(text)) return json::escaped_len_valid(text::lossy_utf8(text));
  return json::escaped_len_valid(text);
}

std::size_t json_serialized_len(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return 4;
    case Json::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case Json::value_t::number_unsigned: return json::decimal_digits(value.get<uint64_t>());
    case Json::value_t::number_integer: {
      auto v = value.get<int64_t>();
      if (v >= 0) return json::decimal_digits(static_cast<uint64_t>(v));
      return 1 + json::decimal_digits(0 - static_cast<uint64_t>(v));
    }
    case Json::value_t::number_float: {
      char buf[json::double_room];
      return json::format_double_into(value.get<double>(), buf);
    }
    case Json::value_t::string: return 2 + json_escaped_len(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      if (value.empty()) return 2;
      std::size_t n = 1 + value.size();  // brackets and the commas between elements
      for (const auto& e : value) n += json_serialized_len(e);
      return n;
    }
    case Json::value_t::object: {
      if (value.empty()) return 2;
      std::size_t n = 1 + value.size();  // braces and the commas between entries
      for (auto it = value.begin(); it != value.end(); ++it) {
        n += 2 + json_escaped_len(it.key()) + 1 + json_serialized_len(it.value());
      }
      return n;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: return 4;
  }
  return 4;
}

}  // namespace pellakin
