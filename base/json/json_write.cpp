// The writers: the whole value (stored order, sorted or indented), a record member by member,
// numbers in their shortest form, and the written length without writing.
#include "base/json/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>

#include "base/json/member_writer.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::json {
namespace {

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

// How many bytes of valid UTF-8 at `i` are one character written as \uXXXX though JSON lets it
// stand: a C1 control (a terminal takes some as commands) or U+2028/U+2029 (where a JavaScript
// reader or a line-by-line one ends a line); 0 for any other.
std::size_t escaped_beyond_ascii(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (at(i) == 0xc2 && at(i + 1) < 0xa0) return 2;
  if (at(i) == 0xe2 && at(i + 1) == 0x80 && (at(i + 2) == 0xa8 || at(i + 2) == 0xa9)) return 3;
  return 0;
}

std::size_t escaped_len_valid(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (const std::size_t width = escaped_beyond_ascii(s, i)) {
      n += 6;
      i += width - 1;
      continue;
    }
    n += escape_widths[static_cast<unsigned char>(s[i])];
  }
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
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t width = escaped_beyond_ascii(s, i);
      if (width == 0) continue;
      out.append(s.data() + run, i - run);
      const unsigned code = width == 2 ? static_cast<unsigned char>(s[i + 1]) : 0x2000u + (s[i + 2] == '\xa8' ? 0x28 : 0x29);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(code >> shift) & 15]);
      i += width - 1;
      run = i + 1;
      continue;
    }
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

}  // namespace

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
