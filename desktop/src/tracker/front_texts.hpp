#pragma once
// The privacy rules a front-app reading passes before anything of it is kept: title scrubbing,
// app-name cleaning, site reduction, the banking check and local file addresses.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellakin::desktop::tracker {

inline constexpr std::string_view kCodeHostingHost = "github.com";

// Replaces secrets, tokens, IBANs, phone numbers, e-mail addresses and long digit runs by
// placeholders; compiled once per process.
std::string scrub_title(std::string_view title);

// Drops invisible and format characters and trims; the name as given when nothing is left.
// Cut to 128 characters.
std::string clean_app_name(std::string_view name);

struct Site {
  std::string host;
  std::optional<std::string> path;
};

// The site of a browser's address: lower-case host without "www.", "m." or "web." (only while
// more than two labels remain), a path only for repository and feed pages. None when the
// address is not an absolute http(s) address with a host.
std::optional<Site> reduce_site(std::string_view address);

// The feed words of a social or video site whose feed pages are kept as a path.
std::span<const std::string_view> feed_segments_for_host(std::string_view host);

// "*.example" matches "example" and every host below it; other patterns only an equal host.
bool is_banking_host(std::string_view host, std::span<const std::string> patterns);

// The absolute local path of a plain "file://" address; none for anything else.
std::optional<std::string> file_url_to_path(std::string_view url);

// "~/..." for a document below the home folder, cut to 256 characters; none otherwise.
std::optional<std::string> home_document(std::string_view url, std::string_view home);

}  // namespace pellakin::desktop::tracker
