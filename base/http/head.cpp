#include "base/http/head.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/http/line_breaks.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whole_integer.hpp"

namespace pellakin::http {
namespace {

std::unexpected<HeadRefusal> bad() { return std::unexpected(HeadRefusal{400, HeadFault::bad_request}); }

using detail::same_bytes;

bool named_before(const Headers& headers, std::size_t count, std::string_view name) {
  for (std::size_t i = 0; i < count; ++i) {
    if (same_bytes(headers[i].name, name)) return true;
  }
  return false;
}

// Each byte lower-cased, except that a space or tab becomes NUL, which no line holds by now.
constexpr auto name_bytes = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  t[' '] = t['\t'] = 0;
  return t;
}();

// Upper-case ASCII letters of eight bytes lowered; the high bit of each space or tab is or-ed
// into `blanks`. Each byte's sums stay below 0x100, so no carry crosses into the next.
[[gnu::always_inline]] inline uint64_t lower_word(uint64_t w, uint64_t& blanks) {
  const uint64_t low = w & ~detail::byte_highs;
  const uint64_t from_a = low + detail::byte_ones * (0x80 - 'A');
  const uint64_t past_z = low + detail::byte_ones * (0x80 - 'Z' - 1);
  const uint64_t upper = from_a & ~past_z & ~w & detail::byte_highs;
  blanks |= detail::zero_bytes(w ^ (detail::byte_ones * ' ')) | detail::zero_bytes(w ^ (detail::byte_ones * '\t'));
  return w | (upper >> 2);
}

// Copies the name lower-cased; false when it holds a space or tab.
bool lower_into(std::string& out, std::string_view name) {
  const char* from = name.data();
  const std::size_t n = name.size();
  if (out.size() != n) out.resize(n);  // the last request's header had the same name, mostly
  char* to = out.data();
  if (n >= 8) {
    // Word by word, the last one overlapping the one before it.
    uint64_t blanks = 0;
    for (std::size_t i = 0;; i += 8) {
      std::size_t at = std::min(i, n - 8);
      detail::store8(to + at, lower_word(detail::load8(from + at), blanks));
      if (at == n - 8) break;
    }
    return blanks == 0;
  }
  unsigned char least = 0xff;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = name_bytes[static_cast<unsigned char>(from[i])];
    to[i] = static_cast<char>(c);
    least = std::min(least, c);
  }
  return least != 0;
}

std::string_view trimmed(std::string_view value, bool strict) {
  if (strict) return text::trim(value);
  // Nearly every value is one space after the colon and nothing after its text (white space
  // is at most ' '; bytes outside ASCII are negative and take the general way).
  if (value.size() >= 2 && value[0] == ' ' && value[1] > ' ' && value.back() > ' ')
    return {value.data() + 1, value.size() - 1};
  return text::trim_ascii(value);
}

// assign() without its general case: a header as long as the last request's costs one copy.
[[gnu::always_inline]] inline void copy_into(std::string& out, std::string_view text) {
  if (out.size() != text.size()) out.resize(text.size());
  detail::copy_bytes(out.data(), text.data(), text.size());
}

bool is_method(std::string_view m) {
  return !m.empty() && std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

bool has_target_control(std::string_view target) {
  return std::any_of(target.begin(), target.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// In an ASCII head code points are bytes, and no C1 control can occur.
bool has_ascii_value_control(std::string_view value) {
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; });
}

// The head is valid UTF-8 by now, so code points can be walked.
bool has_value_control(std::string_view value) {
  for (std::size_t pos = 0; pos < value.size();) {
    char32_t cp = text::next_code_point(value, pos);
    if ((cp < 0x20 && cp != '\t') || (cp >= 0x7f && cp <= 0x9f)) return true;
  }
  return false;
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (same_bytes(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::size_t find_head_end(std::string_view buffer, std::size_t from) {
  if (buffer.size() < 4) return std::string_view::npos;
  return buffer.find("\r\n\r\n", std::min(from, buffer.size()));
}

bool head_cannot_fit(std::size_t buffered, std::size_t limit, const HeadRules& rules) {
  if (rules.limit_counts_terminator) return buffered >= limit;
  // A terminator at offset `limit` ends at limit + 4; until that many bytes are here, a head of
  // exactly the limit may still be arriving in pieces.
  return buffered >= limit + 4;
}

bool head_end_fits(std::size_t end, std::size_t limit, const HeadRules& rules) {
  return rules.limit_counts_terminator ? end + 4 <= limit : end <= limit;
}

std::expected<void, HeadRefusal> parse_head_into(std::string_view head, RequestHead& out, const HeadRules& rules) {
  // One walk finds the lines, refuses a lone CR or LF or a NUL inside one (it could smuggle a
  // header past a proxy), and learns whether the head is all ASCII, which is valid UTF-8. The
  // first lines' ends are kept, so that the lines are not searched again.
  constexpr std::size_t kept_ends = 32;
  const char* ends[kept_ends];
  const char* const begin = head.data();
  const char* const stop = begin + head.size();
  std::size_t breaks = 0;
  bool ascii = true;
  bool well_formed = detail::for_each_marked(begin, stop, detail::control_or_high_bits, [&](const char* q) {
    switch (*q) {
      case '\r':
        if (stop - q < 2 || q[1] != '\n') return false;
        if (breaks < kept_ends) ends[breaks] = q;
        ++breaks;
        return true;
      case '\n':
        return q != begin && q[-1] == '\r';  // a CR's own LF
      case '\0':
        return false;
      default:
        if (static_cast<unsigned char>(*q) >= 0x80) ascii = false;
        return true;  // a tab or another control
    }
  });
  if (!well_formed) return bad();
  if (!ascii && !text::is_valid_utf8(head)) return bad();

  const char* const first_end = breaks ? ends[0] : stop;
  // Searches run on to the head's end, which lets them take sixteen bytes at a time; a find
  // past the line is none.
  const char* sp1 = detail::find_byte(begin, stop, ' ');
  if (sp1 >= first_end) return bad();
  const char* sp2 = detail::find_byte(sp1 + 1, stop, ' ');
  if (sp2 >= first_end) return bad();
  std::string_view method(begin, sp1);
  std::string_view target(sp1 + 1, sp2);
  std::string_view version(sp2 + 1, first_end);
  bool http11 = detail::same_bytes(version, "HTTP/1.1");
  bool http10 = !http11 && detail::same_bytes(version, "HTTP/1.0");
  if (!http11 && !http10) {
    if (detail::find_byte(version.data(), first_end, ' ') != first_end) return bad();
  }
  if (rules.http11_only ? !http11 : !http11 && !http10) {
    if (rules.http11_only) return bad();
    return std::unexpected(HeadRefusal{505, HeadFault::bad_version});
  }
  if (rules.token_methods ? !is_token(method) : !is_method(method)) return bad();
  if (target.empty() || target[0] != '/') return bad();
  if (rules.strict_fields && has_target_control(target)) return bad();

  copy_into(out.method, method);
  copy_into(out.target, target);
  std::size_t path_end = 0;
  while (path_end < target.size() && target[path_end] != '?' && target[path_end] != '#') ++path_end;
  copy_into(out.path, target.substr(0, path_end));
  out.http10 = http10;

  // Header strings are assigned in place: a connection that parses into the same head every
  // time keeps their buffers from one request to the next.
  std::size_t count = 0;
  bool transfer_encoding = false;
  // Which of the first 64 single headers came already.
  uint64_t singles_seen = 0;
  const std::size_t lines = breaks;
  if (out.headers.capacity() < lines) out.headers.reserve(lines);
  const char* previous_end = first_end;
  for (std::size_t k = 1; k <= lines; ++k) {
    const char* line = previous_end + 2;
    // Every CR left is followed by its LF.
    const char* line_end = k == lines     ? stop
                           : k < kept_ends ? ends[k]
                                           : static_cast<const char*>(std::memchr(line, '\r', stop - line));
    previous_end = line_end;
    if (line != line_end && (*line == ' ' || *line == '\t')) return bad();
    const char* colon = detail::find_byte(line, stop, ':');
    if (colon >= line_end || colon == line) return bad();
    std::string_view name(line, colon);
    std::string_view value(colon + 1, line_end);
    if (count == out.headers.size()) out.headers.emplace_back();
    Header& h = out.headers[count++];
    if (!lower_into(h.name, name)) return bad();
    if (rules.strict_fields && (!is_token(name) || (ascii ? has_ascii_value_control(value) : has_value_control(value))))
      return bad();
    copy_into(h.value, trimmed(value, rules.strict_fields));
    for (std::size_t i = 0; i < rules.single_headers.size(); ++i) {
      if (!same_bytes(h.name, rules.single_headers[i])) continue;
      if (i < 64) {
        if (singles_seen & (uint64_t{1} << i)) return bad();
        singles_seen |= uint64_t{1} << i;
      } else if (named_before(out.headers, count - 1, h.name)) {
        return bad();
      }
      break;
    }
    if (same_bytes(h.name, "transfer-encoding")) transfer_encoding = true;
  }
  if (out.headers.size() != count) out.headers.resize(count);
  if (transfer_encoding) return std::unexpected(HeadRefusal{rules.transfer_encoding_status, HeadFault::chunked});
  return {};
}

std::expected<RequestHead, HeadRefusal> parse_head(std::string_view head, const HeadRules& rules) {
  RequestHead out;
  if (auto parsed = parse_head_into(head, out, rules); !parsed) return std::unexpected(parsed.error());
  return out;
}

std::optional<uint64_t> parse_content_length(std::string_view value) { return text::parse_digits<uint64_t>(value); }

}  // namespace pellakin::http
