#pragma once
// Signing in to the service in the system browser: the start makes a proof key and opens the
// service's desktop sign-in page; the callback's code is traded for the session.
#include <cstdint>
#include <memory>
#include <string>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

struct AppState;
struct SignInState;

// Wall-clock milliseconds since 1970.
uint64_t now_ms();

// The service's "/connect/desktop" page with challenge, state, install_id and device, in order.
std::string sign_in_address(const std::string& base, const std::string& challenge, const std::string& state,
                            const std::string& install_id, const std::string& device);

// A fresh pending sign-in (replacing any earlier one), the error text cleared, and the sign-in
// page in the browser. Fails only without system randomness; then nothing is stored or opened.
Status start_sign_in(Shell& shell, AppState& app, SignInState& sign_in);

// {"signed_in", "expires_at", "error"} in this order.
Json auth_status_json(AppState& app, SignInState& sign_in);
void set_auth_error(SignInState& sign_in, std::optional<std::string> text);
// The failure is kept as the sign-in error and the windows are told.
void sign_in_failed(Shell& shell, SignInState& sign_in, const std::string& text);

// Trades the code and the verifier for the session on the runtime; the outcome reports itself.
void spawn_token_exchange(Shell& shell, std::shared_ptr<AppState> app, std::string code, std::string verifier);

}  // namespace pellakin::desktop
