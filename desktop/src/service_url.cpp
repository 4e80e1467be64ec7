#include "desktop/src/service_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

#include "desktop/src/app_context.hpp"
#include "desktop/src/log.hpp"

namespace pellakin::desktop {
namespace {

std::string trim_blanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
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
  std::string scheme(parsed->scheme());
  std::string host(parsed->host());
  if (scheme == "https") return text;
  if (scheme == "http" && (host == "127.0.0.1" || host == "localhost")) return text;
  return refused();
}

Result<std::string> service_base_url_from_environment() {
  const char* value = std::getenv("CORVESSA_SERVICE_URL");
  if (!value) return service_base_url(std::nullopt);
  auto url = service_base_url(std::string(value));
  if (url) log::warn(log::kApp, "service: using {} from CORVESSA_SERVICE_URL", *url);
  return url;
}

std::string dashboard_url(const std::string& base) {
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return base;
  boost::urls::url joined(*parsed);
  joined.set_path("/dashboard");
  joined.remove_query();
  joined.remove_fragment();
  return std::string(joined.buffer());
}

}  // namespace pellakin::desktop
