#pragma once
// The engine's own GitHub sign-in (OAuth device flow): GitHub hands out a short user code that
// the user enters on GitHub's device page while the engine polls for the token. The token is
// kept in the secret store under a reserved name (no vault row, no grant), the login in the
// setting github.deviceUser. Every request goes through curl, the request on its standard input.
// The runner drives it: start, cancel and sign out, and its status line carries the status.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process/curl_input.hpp"
#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::vault {

inline constexpr std::string_view kGitHubDeviceSecret = ".engine.github-device";
inline constexpr std::string_view kGitHubDeviceUserKey = "github.deviceUser";
inline constexpr std::string_view kGitHubDevicePage = "https://github.com/login/device";

inline constexpr std::string_view kSignInNotSetUp = "GitHub sign-in is not set up in this build of the app.";
inline constexpr std::string_view kSignInBadValue = "github_sign_in must be \"start\", \"cancel\" or \"sign_out\".";
// The outcomes of a failed attempt.
inline constexpr std::string_view kSignInCouldNotStart =
    "The GitHub sign-in could not start. Check the internet connection and try again.";
inline constexpr std::string_view kSignInFlowDisabled =
    "GitHub sign-in is not switched on for this app at GitHub (device flow). Tell Corvessa's support.";
inline constexpr std::string_view kSignInExpired = "The code was not entered in time. Start the sign-in again.";
inline constexpr std::string_view kSignInDenied = "The sign-in was cancelled on GitHub. Start it again.";
inline constexpr std::string_view kSignInNotKept =
    "GitHub accepted the sign-in but this computer could not keep it (the keychain is not available).";

// Where the requests go: GitHub's web host (device code, token) and API host (user).
struct GitHubHosts {
  std::string web = "https://github.com";
  std::string api = "https://api.github.com";
};

// How an attempt waits and reads the monotonic clock; tests drive both.
struct SignInClock {
  std::function<rt::Task<void>(std::chrono::seconds)> wait;
  std::function<std::chrono::steady_clock::time_point()> now;
};

struct SignInSetup {
  GitHubHosts hosts;
  SignInClock clock;
};

// GitHub's hosts, a steady timer and the steady clock.
SignInSetup default_sign_in_setup();

// PELLAKIN_GITHUB_CLIENT_ID, read at every call: 10 to 40 ASCII letters, digits, "." or "_".
std::optional<std::string> github_client_id();

// The runner's three controls; each gives nothing on success or the text for the runner's
// result line. A start replaces any attempt of the data folder.
std::optional<std::string> start_github_sign_in(const core::CorePtr& core);
std::optional<std::string> start_github_sign_in_with(const core::CorePtr& core, SignInSetup setup);
void cancel_github_sign_in(core::Core& core);
// Forgets the attempt, the stored token and the login. A token that cannot be deleted is said
// so; the login is cleared all the same, and runs use the stored token only while a login is
// recorded.
std::optional<std::string> sign_out_github(core::Core& core);
// "start", "cancel" or "sign_out"; anything else is refused.
std::optional<std::string> apply_github_sign_in(const core::CorePtr& core, std::string_view value);

// {available, code, error, signed_in, url, user}, keys in byte order.
Json github_sign_in_status(core::Core& core);

// The pieces of a start, for callers that drive the attempt themselves: the client id and a
// fresh entry with a new ticket ("not set up" without a client id), then the attempt.
Result<std::pair<std::string, uint64_t>> open_sign_in_attempt(core::Core& core);
rt::Task<void> github_device_signin(std::string client_id, core::CorePtr core, uint64_t ticket, SignInSetup setup);

// One request through curl; the reply body as JSON, or nothing for no answer of any kind.
rt::Task<std::optional<Json>> curl_json_request(std::string url, process::CurlInput input);

// What curl reads for a form POST (the fields URL-encoded as its body), and for the GET of the
// signed-in user.
process::CurlInput form_request_input(const std::vector<std::pair<std::string, std::string>>& fields);
process::CurlInput user_request_input(std::string_view token);

}  // namespace pellakin::vault
