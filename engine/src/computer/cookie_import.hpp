#pragma once
// Filling a browser profile from a cookie-jar file through the browser tool's `import` action.
#include <chrono>
#include <string>

#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/dispatch_args/arg_fields.hpp"
#include "engine/src/dispatch_args/command.hpp"

namespace pellakin::computer {

// How long the tool may run (60 s); tests shorten it.
std::chrono::milliseconds cookie_import_limit();
void set_cookie_import_limit(std::chrono::milliseconds limit);

// The detail of a failed import: standard error as UTF-8, trimmed, redacted, at most 300 bytes.
std::string cookie_import_detail(std::string_view err);

struct ImportBrowserCookiesRequest {
  std::string name;
  std::string cookie_jar;
};
inline constexpr auto import_browser_cookies_args = dispatch::arg_fields<ImportBrowserCookiesRequest>({
    dispatch::arg<&ImportBrowserCookiesRequest::name>("name", dispatch::TextUse::system),
    dispatch::arg<&ImportBrowserCookiesRequest::cookie_jar>("cookie_jar", dispatch::TextUse::system),
});
rt::Task<dispatch::CommandReply> import_browser_cookies_command(dispatch::CommandContext ctx,
                                                                ImportBrowserCookiesRequest r);

}  // namespace pellakin::computer
