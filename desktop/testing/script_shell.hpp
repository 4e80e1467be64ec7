#pragma once
// A headless shell for tests: windows, Dock presence, shortcuts and events are recorded, and a
// test drives the application through a Unix socket, one JSON request a line, one JSON answer a
// line. Ops: windows, state (with the hosts whose web data was forgotten), invoke (a page's call from `window` at `url`), events (what pages
// were sent), page (what the local page scheme serves for `path`), exit-request, quit, reopen,
// second-launch, focus-lost, close (the user closes window `label`), tray-shown (with "shown":
// false no panel shows the tray icon, the one that did gone, true again one does), menu; navigate (a page's own top-level navigation: the window's
// navigation hook, then the page's start and finish; with "fails": true its failure to load instead), load (a page-load event of the current
// page), download (a download the page starts), open-urls (links from the system), opened (what
// went to the browser, and "show-items:" or "open-folder:" with a path for the file manager), browser
// (with "fails": a text, the browser cannot be opened from then on, with that error; null, it can), notifications (what was shown), tray-text (the icon's tooltip and
// title), tray-icon (the icon's rectangle and the
// monitor), shortcut (a press or release of a registered global shortcut), tray-click (a left
// click on the tray icon at x, y), menu-rows (the tray menu as set last), menu with "tray": true
// (a row of the tray menu chosen; only a row the menu shows, enabled, reaches the handler),
// dialogs (scripted "answers" for the dialogs, in order: a path for a file dialog, a button's
// text for a message dialog, a list of paths for a several-files dialog, null for closing it;
// "answer" adds one; a dialog with no answer waiting stays open until one comes; answers the
// dialogs shown so far), clipboard (the clipboard's text or null; with "text" it is set first,
// with "clear": true emptied first), scheme (a media request of `window` for `uri` with
// `headers`, the main window first set at `url` when given: the status, headers, body length and
// body SHA-256). A command's binary reply comes as its "bytes" count and "sha256".
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs/fd.hpp"
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop::testing {

class ScriptShell final : public Shell {
 public:
  // The socket's folder must be private to this user (0700), else run refuses to start.
  // Without `shortcuts` every global shortcut registration is refused.
  explicit ScriptShell(std::string socket_path, bool shortcuts = false);

  int run(const ShellIdentity& identity, const std::vector<std::string>& argv, ShellHandlers handlers) override;
  void exit(int code) override;
  void post_main(std::function<void()> job) override;

  bool has_window(const std::string& label) override;
  Status create_window(const WindowSpec& spec) override;
  void show_window(const std::string& label) override;
  Status navigate(const std::string& label, const std::string& url) override;
  Status reload_window(const std::string& label) override;
  // Every host asked for, in order; the "site-data" op makes the removals fail with its text, or
  // go unanswered (from the start with `hold_site_data`), and answers those held.
  void hold_site_data() { site_data_silent_ = true; }
  void forget_site_data(const std::string& host, std::function<void(Status)> done) override {
    forgotten_sites_.push_back(host);
    if (site_data_silent_) {
      unanswered_site_data_.push_back(std::move(done));
      return;
    }
    Status outcome = site_data_fails_ ? fail(*site_data_fails_) : Status{};
    post_main([done = std::move(done), outcome] { done(outcome); });
  }
  void destroy_window(const std::string& label) override;
  std::vector<WindowInfo> windows() override;

  void set_dock_visible(bool visible) override { dock_visible_ = visible; }
  Status register_shortcut(const std::string& accelerator) override;
  void unregister_shortcut(const std::string& accelerator) override { shortcuts_.erase(accelerator); }

  void on_open_urls(std::function<void(const std::vector<std::string>&)> handler) override {
    open_urls_ = std::move(handler);
  }
  std::vector<std::string> launch_urls() override { return {}; }
  void emit_to_window(const std::string& label, const std::string& name, const Json& payload) override;
  Status open_external(const std::string& url) override;
  Status show_in_file_manager(const std::filesystem::path& path, bool pick_out) override;
  Status run_script(const std::string& label, const std::string& script) override;
  Status notify(const std::string& title, const std::string& body) override;
  std::optional<std::string> clipboard_text() override { return clipboard_; }
  void set_clipboard_text(const std::string& text) override { clipboard_ = text; }
  void clear_clipboard() override { clipboard_.reset(); }
  Result<std::filesystem::path> downloads_folder() override;
  void send_to_channel(const std::string& label, uint64_t channel, const Json& message) override;
  std::optional<IconRect> tray_icon_rect() override { return tray_icon_; }
  MonitorFacts monitor_facts() override { return monitor_; }
  Status set_tray_menu(const std::vector<TrayMenuRow>& rows) override;
  bool has_tray_icon() override { return tray_rows_.has_value(); }
  bool tray_icon_shown() override { return has_tray_icon() && tray_shown_; }
  void set_window_menu(const std::string& label, const std::string& title,
                       const std::vector<TrayMenuRow>& rows) override;
  void choose_file(const std::string& title, const std::string& folder,
                   std::function<void(std::optional<std::string>)> done) override;
  void choose_folder(const std::string& title, const std::string& folder,
                     std::function<void(std::optional<std::string>)> done) override;
  void choose_files(const std::string& title, const std::string& filter_name, const std::vector<std::string>& extensions,
                    std::function<void(std::vector<std::string>)> done) override;
  void show_message_dialog(const MessageDialog& dialog, std::function<void(std::optional<size_t>)> done) override;
  Result<bool> autostart_enabled() override;
  Status set_autostart(bool enabled) override;
  void set_tray_tooltip(const std::string& text) override { tray_tooltip_ = text; }
  void set_tray_title(const std::string& text) override { tray_title_ = text; }

 private:
  // Nothing when the answer comes later (a command's reply); in script_shell_ops.cpp.
  std::optional<Json> answer(const Json& request);
  static Json error_answer(const std::string& text);
  void write_answer(const Json& reply);
  void serve_client(UniqueFd client);
  void drain_jobs();

  std::string socket_path_;
  ShellIdentity config_;
  ShellHandlers handlers_;
  int client_fd_ = -1;
  int replies_ = 0;  // replies the commands sent, for the state op
  std::map<std::string, WindowInfo> windows_;
  std::map<std::string, int> reloads_;  // by window label
  std::vector<std::string> forgotten_sites_;  // the hosts whose web data was asked to go, in order
  std::optional<std::string> site_data_fails_;  // main thread only
  bool site_data_silent_ = false;  // main thread only
  std::vector<std::function<void(Status)>> unanswered_site_data_;
  std::map<std::string, WebViewHooks> hooks_;
  std::map<std::string, Json> frames_;  // each window's size and panel attributes
  std::mutex opened_mutex_;  // the file manager may be asked from any thread
  Json opened_ = Json::array();
  std::optional<std::string> browser_fails_;  // under opened_mutex_
  std::map<std::string, Json> scripts_;  // by window, in the order run
  std::optional<std::string> clipboard_;  // main thread only, like the ops
  std::mutex notifications_mutex_;  // notifications may come from any thread
  Json notifications_ = Json::array();
  bool shortcuts_allowed_ = false;
  std::set<std::string> shortcuts_;
  Json events_ = Json::array();
  std::function<void(const std::vector<std::string>&)> open_urls_;
  std::optional<IconRect> tray_icon_;
  std::optional<std::vector<TrayMenuRow>> tray_rows_;  // none: no tray icon yet
  bool tray_shown_ = true;  // a panel shows the icon once it is made
  int tray_menus_set_ = 0;
  struct WindowMenu {
    std::string title;
    std::vector<TrayMenuRow> rows;
  };
  std::map<std::string, WindowMenu> window_menus_;  // by window label
  // The rows a window's menu shows now: none while a panel shows the tray icon.
  const std::vector<TrayMenuRow>* shown_window_menu(const std::string& label);
  void answer_dialogs();
  void open_chooser(const char* kind, const std::string& title, const std::string& folder,
                    std::function<void(std::optional<std::string>)> done);
  std::deque<Json> dialog_answers_;
  std::deque<std::function<void(const Json&)>> open_dialogs_;
  Json dialogs_shown_ = Json::array();
  std::optional<std::string> tray_tooltip_;
  std::optional<std::string> tray_title_;
  std::thread::id main_thread_;
  MonitorFacts monitor_;
  bool dock_visible_ = true;
  bool exited_ = false;
  int exit_code_ = 0;

  std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;
  UniqueFd wake_;  // eventfd: a job was posted
};

}  // namespace pellakin::desktop::testing
