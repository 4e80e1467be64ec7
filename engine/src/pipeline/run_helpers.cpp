#include "engine/src/pipeline/run_helpers.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/text/utf8.hpp"

namespace pellakin::pipeline {
namespace {

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years from 0000-03-01).
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

}  // namespace

std::string format_utc_time_ms(int64_t ms) {
  const int64_t secs = floor_div(ms, 1000);
  const int64_t days = floor_div(secs, 86400);
  const int64_t rest = secs - days * 86400;
  Civil c = civil_from_days(days);
  std::string year = c.year < 0 ? fmt::format("-{:04}", -c.year) : fmt::format("{:04}", c.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, c.month, c.day, rest / 3600, rest % 3600 / 60, rest % 60);
}

std::string leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return std::string(text.substr(0, n));
}

std::string path_label_80(const std::filesystem::path& path) {
  std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return {};
  std::string raw = text::lossy_utf8(name.native());
  std::string out;
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < raw.size() && kept < 80;) {
    char32_t cp = text::next_code_point(raw, pos);
    if (is_control(cp)) continue;
    text::append_code_point(out, cp);
    ++kept;
  }
  return out;
}

std::optional<std::string> url_host(std::string_view url) {
  std::string_view t = text::trim(url);
  std::size_t sep = t.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = t.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    rest = rest.substr(0, rest.find(']'));
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  while (rest.ends_with('.')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  return text::ascii_lower(rest);
}

std::optional<std::string> first_text_of_min_4(const std::vector<std::string>& texts) {
  for (const auto& t : texts)
    if (t.size() >= 4) return t;
  return std::nullopt;
}

bool same_optional_pair(const agent::EngineChoice& a, const agent::EngineChoice& b) {
  return a.claude == b.claude && a.codex == b.codex;
}

Result<std::optional<SaverRow>> read_saver_state(sqlite::Statement& st, std::string_view agent_id, int64_t thread_key) {
  st.reset();
  if (auto r = st.bind_all(std::string(agent_id), thread_key); !r) return std::unexpected(r.error().message);
  auto row = st.step();
  if (!row) return std::unexpected(row.error().message);
  if (!*row) return std::optional<SaverRow>();
  return std::optional<SaverRow>(SaverRow{st.text(0), st.int64(1)});
}

bool saver_resend_due(const std::optional<SaverRow>& row, std::string_view level, int64_t turn) {
  if (!row) return true;
  if (row->first != level) return true;
  return turn - row->second > 7;
}

}  // namespace pellakin::pipeline
