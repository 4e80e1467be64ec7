#pragma once
// The desktop application shell: windows by label with web views, run and window events, the
// Dock presence, global shortcuts, deep links, a single running instance, events to pages and a
// main-thread job queue. The product runs on GtkShell; the tests run the same application code
// on a scripted shell.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/platform/command_access.hpp"
#include "desktop/src/platform/managed_state.hpp"
#include "desktop/src/platform/page_table.hpp"
#include "desktop/src/platform/reply_channel.hpp"

namespace pellakin::desktop {

// What the shell needs of the application's fixed configuration.
struct ShellIdentity {
  std::string product_name;  // window and application name
  std::string app_id;        // the single-instance and session-bus name
  std::string version;
  // The local pages, the policy they are served with, and who may call which command. Both
  // outlive the shell's run.
  std::string security_policy;
  const PageTable* pages = nullptr;
  const CommandAccessTable* access = nullptr;
};

// Failed: a top-level load brought no page (the address could not be reached); a load the view
// gave up for a newer one, a download or a refused navigation is none.
enum class PageLoad { Started, Finished, Failed };

// What a window's web view asks of the application; an empty member leaves the shell's default.
// All are called on the main thread.
struct WebViewHooks {
  // A top-level navigation about to begin, asked for by the page at `source` (empty when no page
  // asked): true lets it go ahead.
  std::function<bool(const std::string& url, const std::string& source)> navigation;
  // A top-level page of the window started, finished or failed loading.
  std::function<void(const std::string& url, PageLoad event)> page_load;
  // The page started a download with `proposed` as the name its view suggests: the path to save
  // it at, or none to cancel it. The path exists already (made for this download alone).
  std::function<std::optional<std::string>(const std::string& url, const std::string& proposed)> download;
  std::function<void(const std::string& url, bool ok)> download_finished;
  // The page asked for a new window; none is ever made.
  std::function<void(const std::string& url)> new_window;
};

struct WindowSpec {
  std::string label;
  std::string url;  // remote content
  std::string title;
  int width = 0, height = 0;          // inner size
  int min_width = 0, min_height = 0;  // minimum inner size
  std::string user_agent;
  WebViewHooks hooks;
  // Floating panels (Quick capture): fixed size, no frame, above other windows, centred.
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool centered = false;
  bool hidden = false;  // created hidden; shown by show_window
  // Status bars: shown on every workspace, and not given the focus when they appear.
  bool sticky = false;
  bool focus_on_map = true;
  // Where the outer frame's top-left corner goes, in physical pixels.
  std::optional<std::pair<int, int>> position;
  // Run at document start in the main frame of each page the window shows.
  std::string page_script;
  // It may show a notice over its page (set_window_notice).
  bool notices = false;
};

// Words over a window's page while its page is awaited, and one button, pressed on the main
// thread. The page keeps loading underneath.
struct WindowNotice {
  std::string text;
  std::string button;
  std::function<void()> pressed;
};

// The tray icon's rectangle on screen, in physical pixels or logical points.
struct IconRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool logical = false;
};

// The monitor windows open on: its scale factor and size in physical pixels, none when unknown.
struct MonitorFacts {
  double scale = 1.0;
  std::optional<double> width, height;
  double x = 0, y = 0;  // its top-left corner on the screen, physical pixels
};

// Where panels keep their icons: the monitor's top-right corner.
inline IconRect top_right_corner(const MonitorFacts& m) { return IconRect{m.x + m.width.value_or(0), m.y, 0, 0, false}; }

struct WindowInfo {
  std::string label;
  std::string url;
  bool visible = true;
};

// tray_hidden: no panel shows the tray icon: the one that showed it went (its watcher left the
// bus), or there was none when the icon was made.
struct RunEvent {
  enum class Kind { ready, exit_requested, exit, reopen, tray_hidden };
  Kind kind = Kind::ready;
  std::optional<int> exit_code;  // exit_requested: present when the application asked itself
  bool panel_went = false;       // tray_hidden: a panel showed the icon until now
};

// close_requested: the user closed the window (its frame's close button, the window manager's
// close); it is destroyed right after. A window the application destroys raises only destroyed.
struct WindowEvent {
  enum class Kind { focus_lost, close_requested, destroyed };
  Kind kind = Kind::focus_lost;
};

// An item of the application menu, in the top-level submenu titled `submenu`.
struct MenuItem {
  std::string id;
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+R": Control on Linux
  std::string submenu;
};

// One row of the tray icon's menu, in order.
struct TrayMenuRow {
  enum class Kind { item, check, separator, disabled };
  Kind kind = Kind::item;
  std::string id;  // empty for a separator
  std::string text;
  bool checked = false;  // check rows
  bool operator==(const TrayMenuRow&) const = default;
};

// A native message dialog with no parent window, warning style unless `informational`; the
// default button (answered by Return) is `default_button`, else the last one.
struct MessageDialog {
  std::string title, text;
  std::vector<std::string> buttons;
  std::optional<size_t> default_button;
  bool informational = false;
};

// A press or release of a registered global shortcut: its modifiers and its key in lower case
// ("d", "space").
struct ShortcutEvent {
  bool ctrl = false, alt = false, shift = false, super = false;
  std::string key;
  bool pressed = true;
};

// A request of a web view for an address of the application's media scheme, and its answer.
struct SchemeRequest {
  std::string webview_label;
  std::string uri;
  std::vector<std::pair<std::string, std::string>> headers;
};
struct SchemeResponse {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the handler of a run event answers: only an exit request can be prevented.
enum class RunVerdict { go_on, prevent_exit };

class Shell;

// The way back to the main thread for work that may outlive the shell (runtime tasks): once the
// shell's loop has ended, posting does nothing and the job is dropped.
class MainThreadLink {
 public:
  explicit MainThreadLink(Shell* shell) : shell_(shell) {}
  // False when the shell is gone.
  bool post(std::function<void()> job);
  void detach();

 private:
  // Held while a job is handed over, which on the main thread runs it at once: a job that
  // posts another takes it again.
  std::recursive_mutex mutex_;
  Shell* shell_;
};

struct ShellHandlers {
  std::function<Status(Shell&)> setup;
  // Set when another copy of the program holds its folders: a start that hands over to a copy of
  // this session does so as always; one that would be the first here says this sentence instead
  // (standard error and a notification) and ends with status 1, before setup and its writes.
  std::optional<std::string> already_running;
  // Asked before saying that sentence, once this start found itself the first here: a copy of this
  // session that is quitting has let go of the bus already and holds its folders until its engine
  // has stopped. True once the folders are this copy's (the start then goes on as any other).
  std::function<bool()> await_folders;
  // How long a start keeps trying to hand over to a running copy that does not answer it (one
  // that began its quit meanwhile) before it ends with status 1.
  std::chrono::milliseconds handover_wait{0};
  std::function<RunVerdict(Shell&, const RunEvent&)> run_event;
  std::function<void(Shell&, const std::string& label, const WindowEvent&)> window_event;
  std::function<void(Shell&, const std::vector<std::string>& args, const std::string& cwd)> second_instance;
  // An admitted call of one of the application's own commands: false when the name is not one
  // of them (the shell then refuses it), else the call is answered through its reply, now or later.
  std::function<bool(Shell&, InvokeCall call)> invoke;
  // Every press and release of a registered global shortcut, on the main thread.
  std::function<void(Shell&, const ShortcutEvent&)> shortcut;
  std::vector<MenuItem> app_menu;
  std::function<void(Shell&, const std::string& id)> menu_event;
  // A left click on the tray icon (released), with the icon's rectangle; a chosen tray menu row
  // (or one of a window's menu, set_window_menu).
  std::function<void(Shell&, const IconRect& icon)> tray_click;
  std::function<void(Shell&, const std::string& id)> tray_menu_event;
  // A request for a media address (main thread); `respond`, callable once from any thread,
  // takes its answer.
  std::function<void(Shell&, SchemeRequest, std::function<void(SchemeResponse)> respond)> media_request;
};

class Shell {
 public:
  virtual ~Shell() { link_->detach(); }

  // Runs the event loop on the calling (main) thread: the setup step once when the loop is
  // ready, then every event, until the application exits. The exit status of the process.
  // `argv` holds the process arguments, the program's path first.
  virtual int run(const ShellIdentity& identity, const std::vector<std::string>& argv, ShellHandlers handlers) = 0;
  // The application's own exit with a code: an exit request with that code, then the exit.
  virtual void exit(int code) = 0;

  // Runs `job` on the main thread (at once when already there).
  virtual void post_main(std::function<void()> job) = 0;

  virtual bool has_window(const std::string& label) = 0;
  virtual Status create_window(const WindowSpec& spec) = 0;
  // Un-minimises, shows and focuses.
  virtual void show_window(const std::string& label) = 0;
  virtual Status navigate(const std::string& label, const std::string& url) = 0;
  virtual Status reload_window(const std::string& label) = 0;
  // Main thread: the web views forget what they keep for the site of `host` (its cookies, storage
  // and caches), then `done` runs on the main thread with the outcome.
  virtual void forget_site_data(const std::string& host, std::function<void(Status)> done) {
    (void)host;
    done({});
  }
  // Main thread: shows the notice over the page of a window made with `notices`, in place of the
  // one shown; none takes it away.
  virtual void set_window_notice(const std::string& label, std::optional<WindowNotice> notice) {
    (void)label;
    (void)notice;
  }
  virtual void destroy_window(const std::string& label) = 0;
  virtual std::vector<WindowInfo> windows() = 0;

  // The tray icon's rectangle, none when there is no icon or it cannot tell.
  virtual std::optional<IconRect> tray_icon_rect() { return std::nullopt; }
  virtual MonitorFacts monitor_facts() { return {}; }
  // Every monitor of the screen, the primary first.
  virtual std::vector<MonitorFacts> monitors() { return {monitor_facts()}; }
  // The tray icon's tooltip and the title shown beside it; nothing when there is no icon.
  virtual void set_tray_tooltip(const std::string& text) { (void)text; }
  virtual void set_tray_title(const std::string& text) { (void)text; }
  // Makes the tray icon (once) and gives it `rows` as its menu.
  virtual Status set_tray_menu(const std::vector<TrayMenuRow>& rows) {
    (void)rows;
    return std::unexpected("no tray icon");
  }
  virtual bool has_tray_icon() { return false; }
  // A panel shows the icon, so its menu and Quit are within the user's reach.
  virtual bool tray_icon_shown() { return has_tray_icon(); }
  // Main thread: the window labelled `label` carries `rows` in a menu of its own, titled `title`,
  // shown while no panel shows the tray icon (none found on the bus, or no tray icon at all) and
  // hidden while one does; no rows take it away. Its rows go to `tray_menu_event` as the tray
  // menu's do.
  virtual void set_window_menu(const std::string& label, const std::string& title,
                               const std::vector<TrayMenuRow>& rows) {
    (void)label, (void)title, (void)rows;
  }

  // Main thread: a native open-file dialog starting in `folder`; `done` gets the chosen file's
  // path, or none when the user cancels. Returns at once. `choose_folder` picks one folder.
  virtual void choose_file(const std::string& title, const std::string& folder,
                           std::function<void(std::optional<std::string>)> done) {
    (void)title, (void)folder;
    done(std::nullopt);
  }
  virtual void choose_folder(const std::string& title, const std::string& folder,
                             std::function<void(std::optional<std::string>)> done) {
    (void)title, (void)folder;
    done(std::nullopt);
  }
  // Several files of one filter (`extensions` matched without regard to case); `done` gets the
  // chosen paths in order, none when cancelled.
  virtual void choose_files(const std::string& title, const std::string& filter_name,
                            const std::vector<std::string>& extensions,
                            std::function<void(std::vector<std::string>)> done) {
    (void)title, (void)filter_name, (void)extensions;
    done({});
  }

  // Main thread: brings the application's windows to the front.
  virtual void bring_to_front() {}

  // Main thread: shows the dialog; `done` gets the index of the button pressed, or none when it
  // was closed otherwise. Returns at once.
  virtual void show_message_dialog(const MessageDialog& dialog, std::function<void(std::optional<size_t>)> done) {
    (void)dialog;
    done(std::nullopt);
  }

  // Launch at login.
  virtual Result<bool> autostart_enabled() { return std::unexpected("launch at login is not available"); }
  virtual Status set_autostart(bool enabled) {
    (void)enabled;
    return std::unexpected("launch at login is not available");
  }

  // A regular application with a Dock icon, or a menu-bar one.
  virtual void set_dock_visible(bool visible) = 0;
  virtual Status register_shortcut(const std::string& accelerator) = 0;
  virtual void unregister_shortcut(const std::string& accelerator) = 0;

  // Deep links: addresses opened while the application runs reach `handler`, in order.
  virtual void on_open_urls(std::function<void(const std::vector<std::string>&)> handler) = 0;
  virtual std::vector<std::string> launch_urls() = 0;

  // A named event to the page of one window, when its page may listen for events.
  virtual void emit_to_window(const std::string& label, const std::string& name, const Json& payload) = 0;

  // Runs a script in the top frame of a window's page without waiting for it; a page still
  // loading may drop it.
  virtual Status run_script(const std::string& label, const std::string&) {
    return std::unexpected("no page in " + label);
  }

  // A message to the progress channel `channel` that the page in window `label` made for one of
  // its calls (any window may get these: they answer a call the window was admitted for).
  virtual void send_to_channel(const std::string& label, uint64_t channel, const Json& message) = 0;

  // Hands an address to the system's default handler of its scheme (the browser for http).
  virtual Status open_external(const std::string& url) { return std::unexpected("no opener for " + url); }
  // Any thread. The file manager showing `path`: the file picked out in its folder, or a folder
  // opened; not waited for. An error only when it could not be asked at all.
  virtual Status show_in_file_manager(const std::filesystem::path& path, bool pick_out) {
    (void)pick_out;
    return std::unexpected("no file manager for " + path.string());
  }
  // Shows a system notification; returns without waiting for the system to show it.
  virtual Status notify(const std::string& title, const std::string& body) {
    (void)title, (void)body;
    return std::unexpected("notifications are not available");
  }
  // The system clipboard, on the main thread: its text (none when it holds no text), a new
  // text in its place, or nothing at all. Without a clipboard these do nothing.
  virtual std::optional<std::string> clipboard_text() { return std::nullopt; }
  virtual void set_clipboard_text(const std::string& text) { (void)text; }
  virtual void clear_clipboard() {}
  // The user's Downloads folder.
  virtual Result<std::filesystem::path> downloads_folder() { return std::unexpected("no downloads folder"); }

  // The application's shared state, registered once per type.
  ManagedState& managed() { return managed_; }

  // For tasks that post back to the main thread; detached when the event loop has ended.
  const std::shared_ptr<MainThreadLink>& main_thread_link() const { return link_; }

 private:
  ManagedState managed_;
  std::shared_ptr<MainThreadLink> link_ = std::make_shared<MainThreadLink>(this);
};

inline bool MainThreadLink::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (!shell_) return false;
  shell_->post_main(std::move(job));
  return true;
}

inline void MainThreadLink::detach() {
  std::lock_guard lock(mutex_);
  shell_ = nullptr;
}

// What a shell writes to standard error when the setup step fails; the program then ends with 1.
inline std::string setup_failure_line(const std::string& error) { return "error while running Corvessa: " + error + "\n"; }
// What a start whose setup failed shows before it ends, for a user who started it from the
// launcher and never sees standard error.
inline MessageDialog setup_failure_dialog(const std::string& error) {
  return MessageDialog{"Corvessa could not start", error, {"Quit"}, 0, false};
}

// The shell a program runs on, made once after the side modes.
using ShellFactory = std::function<std::unique_ptr<Shell>()>;

}  // namespace pellakin::desktop
