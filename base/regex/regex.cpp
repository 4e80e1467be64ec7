#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/regex/regex.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace pellakin {

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::string_view RegexMatch::group(std::string_view subject, std::size_t i) const {
  if (i >= groups.size() || !groups[i]) return {};
  return subject.substr(groups[i]->first, groups[i]->second - groups[i]->first);
}

Result<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
  uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.ucp) flags |= PCRE2_UCP;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotall) flags |= PCRE2_DOTALL;
  if (options.dollar_endonly) flags |= PCRE2_DOLLAR_ENDONLY;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error,
                                   &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return failf("invalid pattern at offset {}: {}", offset, reinterpret_cast<const char*>(message));
  }
  if (options.max_compiled_bytes) {
    std::size_t size = 0;
    if (pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size) != 0 || size > options.max_compiled_bytes) {
      pcre2_code_free(code);
      return failf("pattern is too large ({} bytes compiled, at most {})", size, options.max_compiled_bytes);
    }
  }
  // Without JIT (or where it is unavailable), the interpreter matches.
  if (options.jit) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  Regex r;
  auto holder = std::make_shared<Code>();
  holder->code = code;
  r.code_ = std::move(holder);
  r.options_ = options;
  return r;
}

Regex Regex::fixed(std::string_view pattern, RegexOptions options) {
  auto r = compile(pattern, options);
  if (!r) {
    std::fprintf(stderr, "static regex: %s\n", r.error().c_str());
    std::abort();
  }
  return std::move(*r);
}

namespace {

struct MatchData {
  pcre2_match_data* data;
  pcre2_match_context* context = nullptr;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
  }
};

}  // namespace

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
  MatchData md(code_->code);
  if (options_.match_limit || options_.depth_limit) {
    md.context = pcre2_match_context_create(nullptr);
    if (options_.match_limit) pcre2_set_match_limit(md.context, options_.match_limit);
    if (options_.depth_limit) pcre2_set_depth_limit(md.context, options_.depth_limit);
  }
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md.data,
                       md.context);
  if (rc < 0) return std::nullopt;
  uint32_t pairs = pcre2_get_ovector_count(md.data);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  RegexMatch m;
  m.groups.resize(pairs);
  for (uint32_t i = 0; i < pairs; ++i) {
    if (ov[2 * i] != PCRE2_UNSET) m.groups[i] = std::pair<std::size_t, std::size_t>{ov[2 * i], ov[2 * i + 1]};
  }
  return m;
}

bool Regex::is_match(std::string_view subject) const { return find(subject).has_value(); }

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = find(subject, pos);
    if (!m) break;
    std::size_t next = m->end();
    if (m->end() == m->begin()) {
      // An empty match: step over one character so the search advances.
      next = m->end() + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
    }
    out.push_back(std::move(*m));
    pos = next;
  }
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  auto matches = find_all(subject);
  if (matches.empty()) return std::string(subject);
  std::string out;
  out.reserve(subject.size());
  std::size_t last = 0;
  for (const auto& m : matches) {
    out.append(subject.substr(last, m.begin() - last));
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      char c = replacement[i];
      if (c != '$' || i + 1 >= replacement.size()) {
        out.push_back(c);
        continue;
      }
      if (replacement[i + 1] == '$') {
        out.push_back('$');
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      bool braced = replacement[j] == '{';
      if (braced) ++j;
      std::size_t n = 0, digits = 0;
      while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9') {
        n = n * 10 + static_cast<std::size_t>(replacement[j] - '0');
        ++j;
        ++digits;
      }
      if (!digits || (braced && (j >= replacement.size() || replacement[j] != '}'))) {
        out.push_back(c);
        continue;
      }
      if (braced) ++j;
      out.append(m.group(subject, n));
      i = j - 1;
    }
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace pellakin
