#include "desktop/src/tracker/front_texts.hpp"

#include <array>
#include <utility>
#include <vector>

#include "base/regex/regex.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/time/redactor.hpp"

namespace pellakin::desktop::tracker {
namespace {

struct FrontScrubRule {
  Regex pattern;
  std::string_view replacement;
};

const std::vector<FrontScrubRule>& front_scrub_rules() {
  static const std::vector<FrontScrubRule> rules = [] {
    RegexOptions unicode;
    unicode.ucp = true;
    std::vector<FrontScrubRule> out;
    const std::pair<std::string_view, std::string_view> table[] = {
        {R"((?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{10,})", "{secret}"},
        {R"(whsec_[A-Za-z0-9]{10,})", "{secret}"},
        {R"(github_pat_[A-Za-z0-9_]{20,}|(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{30,})", "{secret}"},
        {R"(sk-[A-Za-z0-9_-]{16,})", "{secret}"},
        {R"(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)", "{jwt}"},
        {R"(\b[A-Z]{2}\d{2}(?:[ ]?[A-Z0-9]{4}){3,7}(?:[ ]?[A-Z0-9]{1,3})?\b)", "{iban}"},
        {R"((?:\+33[ .]?|0)[1-9](?:[ .]?\d{2}){4})", "{phone}"},
        {R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", "{email}"},
        {R"(\d{6,})", "{n}"},
    };
    for (const auto& [pattern, replacement] : table) out.push_back({Regex::fixed(pattern, unicode), replacement});
    return out;
  }();
  return rules;
}

// Inserted literally: the replacement texts hold no "$".
std::string replace_every_match(const Regex& pattern, std::string_view subject, std::string_view replacement) {
  std::string out;
  std::size_t at = 0;
  for (const auto& m : pattern.find_all(subject)) {
    out.append(subject.substr(at, m.begin() - at));
    out.append(replacement);
    at = m.end();
  }
  out.append(subject.substr(at));
  return out;
}

bool is_invisible_name_char(char32_t c) {
  constexpr std::array<char32_t, 15> single = {0x00AD, 0x034F, 0x061C, 0x06DD, 0x070F, 0x08E2, 0x115F, 0x1160,
                                               0x17B4, 0x17B5, 0x3164, 0xFEFF, 0xFFA0, 0x110BD, 0x110CD};
  constexpr std::array<std::pair<char32_t, char32_t>, 10> ranges = {{{0x0600, 0x0605},
                                                                     {0x180B, 0x180F},
                                                                     {0x200B, 0x200F},
                                                                     {0x202A, 0x202E},
                                                                     {0x2060, 0x206F},
                                                                     {0xFE00, 0xFE0F},
                                                                     {0xFFF0, 0xFFFB},
                                                                     {0x1BCA0, 0x1BCA3},
                                                                     {0x1D173, 0x1D17A},
                                                                     {0xE0000, 0xE0FFF}}};
  for (char32_t s : single)
    if (c == s) return true;
  for (const auto& [lo, hi] : ranges)
    if (c >= lo && c <= hi) return true;
  return false;
}

std::vector<std::string_view> split_front_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) out.push_back(path.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

bool label_count_above_two(std::string_view host) {
  std::size_t dots = 0;
  for (char c : host) dots += c == '.';
  return dots >= 2;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string scrub_title(std::string_view title) {
  std::string text(title);
  for (const auto& rule : front_scrub_rules()) text = replace_every_match(rule.pattern, text, rule.replacement);
  return text;
}

std::string clean_app_name(std::string_view name) {
  const std::string valid = text::lossy_utf8(name);
  std::string kept;
  for (std::size_t pos = 0; pos < valid.size();) {
    const char32_t c = text::next_code_point(valid, pos);
    if (!is_invisible_name_char(c)) text::append_code_point(kept, c);
  }
  const auto trimmed = text::trim(kept);
  return time::redact_text(trimmed.empty() ? std::string_view(valid) : trimmed, 128);
}

std::span<const std::string_view> feed_segments_for_host(std::string_view host) {
  static constexpr std::string_view short_video[] = {"foryou", "video", "following", "explore"};
  static constexpr std::string_view video_sharing[] = {"shorts"};
  static constexpr std::string_view social_network[] = {"reel", "reels", "watch", "videos", "video"};
  static constexpr std::string_view photo_sharing[] = {"reel", "reels"};
  static constexpr std::string_view ephemeral[] = {"spotlight"};
  if (host == "tiktok.com") return short_video;
  if (host == "youtube.com") return video_sharing;
  if (host == "facebook.com") return social_network;
  if (host == "instagram.com") return photo_sharing;
  if (host == "snapchat.com") return ephemeral;
  return {};
}

std::optional<Site> reduce_site(std::string_view address) {
  const auto text = text::trim(address);
  const auto colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const auto scheme = text::ascii_lower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  auto rest = text.substr(colon + 3);
  const auto authority_end = rest.find_first_of("/?#\\");
  auto authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host_part = authority;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_part = authority.substr(0, close + 1);
  } else if (const auto port = authority.find(':'); port != std::string_view::npos) {
    host_part = authority.substr(0, port);
  }
  if (host_part.empty()) return std::nullopt;
  for (unsigned char c : host_part)
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  std::string host = text::to_lower(host_part);
  for (std::string_view prefix : {"www.", "m.", "web."})
    if (host.starts_with(prefix) && label_count_above_two(host)) host.erase(0, prefix.size());

  const auto path = rest.substr(0, rest.find_first_of("?#"));
  const auto segments = split_front_path(path);
  Site site{time::redact_text(host, 253), std::nullopt};
  if (!segments.empty()) {
    const auto first = text::to_lower(segments[0]);
    for (auto word : feed_segments_for_host(host))
      if (word == first) site.path = "/" + first;
  }
  if (host == kCodeHostingHost && segments.size() >= 2)
    site.path = "/" + text::to_lower(segments[0]) + "/" + text::to_lower(segments[1]);
  return site;
}

bool is_banking_host(std::string_view host, std::span<const std::string> patterns) {
  const auto lower_host = text::to_lower(host);
  for (const auto& pattern : patterns) {
    const auto p = text::to_lower(pattern);
    if (p.starts_with("*.")) {
      if (host_within(lower_host, std::string_view(p).substr(2))) return true;
    } else if (lower_host == p) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> file_url_to_path(std::string_view url) {
  if (url.size() <= 6 || !url.starts_with("file://")) return std::nullopt;
  if (!text::is_valid_utf8(url)) return std::nullopt;
  for (std::size_t pos = 0; pos < url.size();) {
    const char32_t c = text::next_code_point(url, pos);
    if (text::is_unicode_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
  }
  auto rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    rest = rest.substr(slash);
  }
  std::string decoded;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      const int hi = hex_digit_value(rest[i + 1]), lo = hex_digit_value(rest[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    decoded.push_back(rest[i]);
  }
  if (!text::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

std::optional<std::string> home_document(std::string_view url, std::string_view home) {
  if (home.empty()) return std::nullopt;
  auto path = file_url_to_path(url);
  if (!path) return std::nullopt;
  std::string root(home);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!path->starts_with(root + "/")) return std::nullopt;
  return time::redact_text("~" + path->substr(root.size()), 256);
}

}  // namespace pellakin::desktop::tracker
