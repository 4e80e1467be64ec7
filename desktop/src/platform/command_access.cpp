#include "desktop/src/platform/command_access.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/text/utf8.hpp"


namespace pellakin::desktop {
namespace {

// "*" matches any run of characters, everything else itself.
bool access_glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string scheme_default_port(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

bool grant_matches(const CommandGrant& grant, std::string_view window, std::string_view page_url) {
  bool window_ok = access_glob_match(grant.window, window);
  if (!window_ok) return false;
  return grant.origin.local ? is_local_page(page_url) : url_matches(grant.origin.remote, page_url);
}

}  // namespace

std::string app_page_url(std::string_view path) {
  return fmt::format("{}://{}{}{}", kAppScheme, kAppHost, path.starts_with('/') ? "" : "/", path);
}

Result<UrlPattern> parse_url_pattern(std::string_view pattern_text) {
  auto scheme_end = pattern_text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return std::unexpected(fmt::format("URL pattern {} has no scheme", pattern_text));
  UrlPattern p;
  p.scheme = pellakin::text::ascii_lower(pattern_text.substr(0, scheme_end));
  auto rest = pattern_text.substr(scheme_end + 3);
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  p.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    p.port = std::string(authority.substr(colon + 1));
    authority = authority.substr(0, colon);
    bool digits = !p.port.empty() && p.port.find_first_not_of("0123456789") == std::string::npos;
    if (p.port != "*" && !digits) return std::unexpected(fmt::format("URL pattern {} has a bad port", pattern_text));
  }
  if (authority.empty()) return std::unexpected(fmt::format("URL pattern {} has no host", pattern_text));
  p.host = pellakin::text::ascii_lower(authority);
  return p;
}

bool url_matches(const UrlPattern& pattern, std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  std::string scheme = pellakin::text::ascii_lower(parsed->scheme());
  if (scheme != pattern.scheme) return false;
  if (pellakin::text::ascii_lower(parsed->encoded_host()) != pattern.host) return false;
  std::string port = parsed->has_port() ? std::string(parsed->port()) : "";
  if (port.empty()) port = scheme_default_port(scheme);
  if (pattern.port != "*") {
    std::string wanted = pattern.port.empty() ? scheme_default_port(scheme) : pattern.port;
    if (port != wanted) return false;
  }
  if (pattern.path.empty() || pattern.path == "/") return true;
  std::string_view path = parsed->encoded_path();
  return access_glob_match(pattern.path, path.empty() ? std::string_view("/") : path);
}

bool is_local_page(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && parsed->has_authority() && pellakin::text::ascii_lower(parsed->scheme()) == kAppScheme &&
         pellakin::text::ascii_lower(parsed->encoded_host()) == kAppHost && !parsed->has_port() && !parsed->has_userinfo();
}

bool admits(const CommandAccessTable& table, std::string_view command, std::string_view window,
            std::string_view page_url) {
  auto key = std::string(command);
  if (auto it = table.denied.find(key); it != table.denied.end())
    for (const auto& grant : it->second)
      if (grant_matches(grant, window, page_url)) return false;
  auto it = table.allowed.find(key);
  if (it == table.allowed.end()) return false;
  for (const auto& grant : it->second)
    if (grant_matches(grant, window, page_url)) return true;
  return false;
}

std::string acl_refusal(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

}  // namespace pellakin::desktop
