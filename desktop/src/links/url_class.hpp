#pragma once
// How the main window treats an address: the service's own pages stay, the identity providers'
// sign-in pages may load, everything else belongs in the browser.
#include <string>
#include <string_view>

namespace pellakin::desktop {

// The private scheme and host under which the shell serves the embedded local pages.
inline constexpr const char* kAppScheme = "corvessa-app";
inline constexpr const char* kAppHost = "localhost";

enum class UrlClass { InApp = 0, SignInPage = 1, External = 2, Other = 3 };

// `base` is the service's base address.
UrlClass classify_url(std::string_view base, std::string_view url);

// The local load-failure page (or the same page of the development server).
bool is_load_fail_page(std::string_view url);

// The local load-failure page for `to`, with why "slow" when the service answered, else "offline";
// `quit_from_window`: no tray icon shows, so its Quit is the window's own menu's ("quit=menu").
std::string load_fail_page_url(std::string_view to, bool reachable, bool quit_from_window = false);

// The page path under `prefix`: equal to it, or below it after a "/".
bool path_is_under(std::string_view path, std::string_view prefix);

// A page of Google's accounts host that refuses the embedded window.
bool is_google_refusal(std::string_view url);

}  // namespace pellakin::desktop
