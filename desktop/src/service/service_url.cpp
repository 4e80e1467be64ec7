#include "desktop/src/service/service_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

#include "desktop/src/log/log.hpp"

namespace pellakin::desktop {
namespace {

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The host of an http address, read from the text itself: Boost.URL 1.81 reads the host of
// "http://127.0.0.1.evil.com" as "127.0.0.1". Nothing when the authority holds user information
// or a port that is not digits.
std::optional<std::string> loopback_candidate_host(std::string_view text) {
  constexpr std::string_view prefix = "http://";
  if (!text.starts_with(prefix)) return std::nullopt;
  std::string_view authority = text.substr(prefix.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  }
  return std::string(host);
}

}  // namespace

Result<std::string> service_base_url(const std::optional<std::string>& override_text) {
  if (!override_text) {
    std::string text = trim_blanks(kServiceUrlText);
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) {
      std::fputs("default url\n", stderr);
      std::abort();
    }
    return std::string(parsed->buffer());
  }
  std::string text = trim_blanks(*override_text);
  auto refused = [&] {
    return std::unexpected(fmt::format(
        "CORVESSA_SERVICE_URL must be an https address, or http to 127.0.0.1 or localhost: {}", text));
  };
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->host().empty()) return refused();
  if (parsed->scheme() == "https") return text;
  auto host = loopback_candidate_host(text);
  if (host && (*host == "127.0.0.1" || *host == "localhost")) return text;
  return refused();
}

Result<std::string> service_base_url_from_environment() {
  const char* value = std::getenv("CORVESSA_SERVICE_URL");
  if (!value) return service_base_url(std::nullopt);
  auto url = service_base_url(std::string(value));
  if (url) log::warn(log::kApp, "service: using {} from CORVESSA_SERVICE_URL", *url);
  return url;
}

std::string dashboard_url(const std::string& base) { return join_path(base, "/dashboard"); }

std::string join_path(const std::string& base, std::string_view path) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return base;
  boost::urls::url joined(*parsed);
  joined.set_path(path);
  joined.remove_query();
  joined.remove_fragment();
  return std::string(joined.buffer());
}

}  // namespace pellakin::desktop
