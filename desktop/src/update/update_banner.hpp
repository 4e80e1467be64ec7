#pragma once
// The update banner drawn into the main window's in-app pages, and the note shown there after
// Google refused to sign in inside the window.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/platform/shell.hpp"
#include "desktop/src/update/update_state.hpp"

namespace pellakin::desktop::update {

// ASCII letters, digits and "+-." only, at most 40 of them: nothing can leave the quoted literal.
std::string sanitize_banner_field(std::string_view text);

// 32 lower-case hex digits from 16 random bytes, made once per process; the banner's buttons
// carry it so that no other page can drive the install.
const std::string& update_banner_key();

// `{v:"…",p:"…",k:"…"}`, with `w:"…"` when a downloaded update waits for a recording's end
// (`UpdateWait::what`), or `null` when no version waits.
std::string banner_state_literal(const std::optional<std::string>& version, InstallPhase phase, std::string_view key,
                                 const std::optional<std::string>& waiting = std::nullopt);

// Main thread: Google's sign-in has just refused the embedded window; the note shows for a while.
void note_signin_refused();

// Redraws the banner of the main window's page (main thread, never waits); nothing without a
// main window or away from the service's own pages.
void refresh_update_banner(Shell& shell);

}  // namespace pellakin::desktop::update
