// The strict reader: one value, no member twice, nesting within max_depth, and errors that say
// where.
#include "base/json/json.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "base/json/parse_limits.hpp"
#include "base/text/quoted_value.hpp"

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
  } else if (sax.error_what_.find("ill-formed UTF-8") != std::string::npos ||
             sax.error_what_.find("surrogate") != std::string::npos) {
    what = std::string(not_utf8);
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

std::optional<std::string> what_to_change(std::string_view parse_error) {
  if (parse_error.starts_with("recursion limit exceeded")) return fmt::format("nested deeper than {} levels", max_depth);
  if (parse_error.starts_with(number_out_of_range)) return std::string(number_out_of_range);
  if (parse_error.starts_with(not_utf8)) return "a string that is not UTF-8";
  constexpr std::string_view twice = "duplicate field `";
  if (parse_error.starts_with(twice) && parse_error.ends_with('`')) {
    std::string_view key = parse_error.substr(twice.size(), parse_error.size() - twice.size() - 1);
    return fmt::format("the member `{}` is given twice in one object", text::quoted_value(key));
  }
  return std::nullopt;
}

Result<Json> parse_lenient(std::string_view text) { return parse_trimmed(text, true); }

Result<Json> parse_pruned(std::string_view text) { return parse_trimmed(text, false, true); }

}  // namespace pellakin::json
