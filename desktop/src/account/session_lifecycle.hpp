#pragma once
// What being signed in means to the windows: the sign-in state they are sent, the unread count
// on the tray icon, the end of a session and the user's sign-out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/rt/runtime.hpp"
#include "desktop/src/platform/shell.hpp"
#include "desktop/src/store/state_files.hpp"

namespace pellakin::desktop {

struct AppState;
struct AccountState;
struct NotificationState;
struct ProjectListState;
struct SignInState;

inline constexpr const char* kSessionEndedText = "Your session ended — sign in again";

// What takes a Shell here runs on the main thread and reads the states it needs from the shell's
// managed states; tasks post there through the shell's link.

// "auth-changed" with the sign-in state, to "tray", then "capture".
void emit_auth_changed(Shell& shell);

// The tray icon's tooltip and title for an assistant's label (wins) or an unread count.
std::pair<std::string, std::string> tray_texts(const std::optional<std::string>& label, uint32_t unread);
// Stores the count and sets the tray icon's texts.
void set_unread_count(Shell& shell, uint32_t unread);
// The tray icon's texts again from the stored count and the assistant's label.
void refresh_tray_texts(Shell& shell);


// seen.json in the common form; a failure is logged and otherwise ignored.
void save_seen(const std::filesystem::path& data_dir, const Seen& seen);
// No ids and no cursor, on disk and then in memory.
void reset_seen(AppState& app);

// After the service refused the stored token (already cleared), on the thread that saw it: the
// account and the caches forgotten, the session-end message kept.
void forget_ended_session(AccountState& account, SignInState& sign_in, NotificationState& notices,
                          ProjectListState& projects);
// Then, on the main thread: agents off, the icon cleared, the windows told.
void session_ended(Shell& shell);

// Revokes the session at the service (at most 4 s), then signs out locally whatever came of it,
// and ends once the web views have forgotten the service's site (at most 10 s more; a failure is
// told to the user). The account side's states are taken from the shell before the first wait.
rt::Task<void> sign_out(Shell& shell, std::shared_ptr<AppState> app);

// Main thread, before the main window loads the service (at start, at a sign-in): the service's
// site data a sign-out could not remove (a failure, a quit before it was done) is removed now, then
// `then` runs, at the latest 10 s later; at once when none is left. A main window asked for
// meanwhile is shown after it.
void forget_site_data_left(Shell& shell, std::shared_ptr<AppState> app, std::function<void()> then);

}  // namespace pellakin::desktop
