#include "desktop/src/links/url_class.hpp"

#include <array>
#include <boost/url/parse.hpp>
#include <optional>
#include <vector>

#include "base/text/utf8.hpp"
#include "desktop/src/links/url_parts.hpp"

namespace pellakin::desktop {
namespace {

struct SignInHost {
  std::string_view host;
  std::vector<std::string_view> paths;  // empty: every path
};

const std::array<SignInHost, 4>& sign_in_hosts() {
  static const std::array<SignInHost, 4> hosts{{
      {"dash.cloudflare.com", {}},
      {"appleid.apple.com", {}},
      {"accounts.google.com", {}},
      {"github.com", {"/login", "/session", "/sessions"}},
  }};
  return hosts;
}

constexpr std::array<std::string_view, 12> kPublicPagePrefixes = {
    "/p", "/s", "/hub", "/status", "/f", "/c", "/voice-notes/shared", "/book", "/rate", "/unsubscribed",
    "/report-link", "/remove-my-business"};

constexpr std::string_view kGoogleAccountsHost = "accounts.google.com";

}  // namespace

bool path_is_under(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

bool is_load_fail_page(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->encoded_path() != "/loadfail.html") return false;
  std::string scheme = text::ascii_lower(parsed->scheme());
  std::string host = text::ascii_lower(parsed->encoded_host());
  if (scheme == kAppScheme && host == "localhost") return true;
  return scheme == "http" && host == "127.0.0.1" && parsed->has_port() && parsed->port() == "1420";
}

UrlClass classify_url(std::string_view base, std::string_view url) {
  if (is_load_fail_page(url)) return UrlClass::InApp;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return UrlClass::Other;
  std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return UrlClass::Other;
  std::string host = text::ascii_lower(parsed->encoded_host());
  std::string_view path = parsed->encoded_path();
  if (scheme == "https" && !parsed->has_port() && parsed->encoded_user().empty()) {
    for (const auto& row : sign_in_hosts()) {
      if (row.host != host) continue;
      if (row.paths.empty()) return UrlClass::SignInPage;
      for (auto prefix : row.paths)
        if (path_is_under(path, prefix)) return UrlClass::SignInPage;
    }
  }
  auto page_origin = http_origin(url);
  auto base_origin = http_origin(base);
  if (page_origin && base_origin && *page_origin == *base_origin) {
    for (auto prefix : kPublicPagePrefixes)
      if (path_is_under(path, prefix)) return UrlClass::External;
    return UrlClass::InApp;
  }
  return UrlClass::External;
}

std::string load_fail_page_url(std::string_view to, bool reachable, bool quit_from_window) {
  return std::string(kAppScheme) + "://localhost/loadfail.html?to=" + form_encode(to) +
         "&why=" + (reachable ? "slow" : "offline") + (quit_from_window ? "&quit=menu" : "");
}

bool is_google_refusal(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || text::ascii_lower(parsed->encoded_host()) != kGoogleAccountsHost) return false;
  std::string_view path = parsed->encoded_path();
  if (path.find("/error") != std::string_view::npos || path.find("/rejected") != std::string_view::npos) return true;
  auto query = raw_query(url);
  return query && query->find("disallowed_useragent") != std::string::npos;
}

}  // namespace pellakin::desktop
