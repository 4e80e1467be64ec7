#include "desktop/testing/script_shell.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <filesystem>

#include "base/fs/files.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/platform/accelerator.hpp"
#include "desktop/src/platform/page_calls.hpp"
#include "desktop/src/platform/xdg_autostart.hpp"

namespace pellakin::desktop::testing {
namespace {

namespace stdfs = std::filesystem;

Status check_private_folder(const std::string& socket_path) {
  auto folder = stdfs::path(socket_path).parent_path();
  if (folder.empty()) folder = ".";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected("script socket folder must be private (0700): " + folder.string());
  return {};
}

Result<UniqueFd> listen_at(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected("script socket path too long: " + path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected("socket: " + fs::errno_text(errno));
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd.get(), 4) != 0)
    return std::unexpected("script socket " + path + ": " + fs::errno_text(errno));
  return fd;
}

bool write_all_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Json ScriptShell::error_answer(const std::string& text) { return {{"ok", false}, {"error", text}}; }

ScriptShell::ScriptShell(std::string socket_path, bool shortcuts)
    : socket_path_(std::move(socket_path)), shortcuts_allowed_(shortcuts), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

int ScriptShell::run(const ShellIdentity& config, const std::vector<std::string>&, ShellHandlers handlers) {
  config_ = config;
  handlers_ = std::move(handlers);
  main_thread_ = std::this_thread::get_id();
  if (handlers_.already_running) {
    std::fprintf(stderr, "%s\n", handlers_.already_running->c_str());
    return 1;
  }
  if (auto ok = check_private_folder(socket_path_); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 2;
  }
  auto listener = listen_at(socket_path_);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 2;
  }
  bool set_up = true;
  if (handlers_.setup) {
    if (auto ok = handlers_.setup(*this); !ok) {
      std::fputs(setup_failure_line(ok.error()).c_str(), stderr);
      // As the GTK shell does: the program ends once its dialog is answered.
      set_up = false;
      exit_code_ = 1;
      show_message_dialog(setup_failure_dialog(ok.error()), [this](std::optional<size_t>) { exited_ = true; });
    }
  }
  if (set_up && handlers_.run_event) handlers_.run_event(*this, RunEvent{RunEvent::Kind::ready, std::nullopt});

  UniqueFd client;
  std::string buffer;
  while (!exited_) {
    pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {listener->get(), POLLIN, 0}, {client.get(), POLLIN, 0}};
    int n = ::poll(fds, client ? 3 : 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(wake_.get(), &count, sizeof(count));
      drain_jobs();
    }
    if (fds[1].revents & POLLIN) {
      client = UniqueFd(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
      client_fd_ = client.get();
      buffer.clear();
      continue;
    }
    if (client && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      char chunk[4096];
      ssize_t got = ::read(client.get(), chunk, sizeof(chunk));
      if (got <= 0) {
        client.reset();
        client_fd_ = -1;
        continue;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
      std::size_t eol;
      while (!exited_ && (eol = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, eol);
        buffer.erase(0, eol + 1);
        auto request = json::parse(line);
        auto reply = request ? answer(*request) : std::optional<Json>(error_answer(request.error()));
        if (reply) write_answer(*reply);
      }
    }
  }
  ::unlink(socket_path_.c_str());
  return exit_code_;
}

void ScriptShell::write_answer(const Json& reply) {
  if (client_fd_ >= 0) write_all_fd(client_fd_, json::write(reply) + "\n");
}

void ScriptShell::exit(int code) {
  if (exited_) return;
  RunEvent request{RunEvent::Kind::exit_requested, code};
  if (handlers_.run_event && handlers_.run_event(*this, request) == RunVerdict::prevent_exit) return;
  exited_ = true;
  exit_code_ = code;
  if (handlers_.run_event) handlers_.run_event(*this, RunEvent{RunEvent::Kind::exit, std::nullopt});
}

void ScriptShell::post_main(std::function<void()> job) {
  if (std::this_thread::get_id() == main_thread_) {
    job();
    return;
  }
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(job));
  }
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
}

void ScriptShell::drain_jobs() {
  while (true) {
    std::function<void()> job;
    {
      std::lock_guard lock(jobs_mutex_);
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

bool ScriptShell::has_window(const std::string& label) { return windows_.contains(label); }

Status ScriptShell::create_window(const WindowSpec& spec) {
  if (windows_.contains(spec.label)) return std::unexpected("a window labelled " + spec.label + " exists");
  windows_[spec.label] = WindowInfo{spec.label, spec.url, !spec.hidden};
  hooks_[spec.label] = spec.hooks;
  frames_[spec.label] = Json{{"title", spec.title},         {"width", spec.width},
                             {"height", spec.height},       {"resizable", spec.resizable},
                             {"decorations", spec.decorations}, {"always_on_top", spec.always_on_top},
                             {"centered", spec.centered}};
  if (spec.sticky) frames_[spec.label]["sticky"] = true;
  if (!spec.focus_on_map) frames_[spec.label]["focus_on_map"] = false;
  if (spec.position) frames_[spec.label]["position"] = Json{spec.position->first, spec.position->second};
  return {};
}

void ScriptShell::show_window(const std::string& label) {
  if (auto it = windows_.find(label); it != windows_.end()) it->second.visible = true;
}

Status ScriptShell::navigate(const std::string& label, const std::string& url) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("no window labelled " + label);
  // The window's own hook may refuse it, as a web view's would.
  auto hook = hooks_[label].navigation;
  if (hook && !hook(url, it->second.url)) return {};
  if (auto again = windows_.find(label); again != windows_.end()) again->second.url = url;
  return {};
}

Status ScriptShell::reload_window(const std::string& label) {
  if (!windows_.contains(label)) return std::unexpected("no window labelled " + label);
  ++reloads_[label];
  return {};
}

void ScriptShell::set_window_menu(const std::string& label, const std::string& title,
                                  const std::vector<TrayMenuRow>& rows) {
  if (!windows_.contains(label)) return;
  if (rows.empty()) {
    window_menus_.erase(label);
  } else {
    window_menus_[label] = WindowMenu{title, rows};
  }
}

const std::vector<TrayMenuRow>* ScriptShell::shown_window_menu(const std::string& label) {
  auto it = window_menus_.find(label);
  if (it == window_menus_.end() || tray_icon_shown()) return nullptr;
  return &it->second.rows;
}

void ScriptShell::destroy_window(const std::string& label) {
  window_menus_.erase(label);
  reloads_.erase(label);
  hooks_.erase(label);
  frames_.erase(label);
  if (windows_.erase(label) && handlers_.window_event)
    handlers_.window_event(*this, label, WindowEvent{WindowEvent::Kind::destroyed});
}

std::vector<WindowInfo> ScriptShell::windows() {
  std::vector<WindowInfo> out;
  for (const auto& [label, w] : windows_) out.push_back(w);
  return out;
}

Status ScriptShell::register_shortcut(const std::string& accelerator) {
  if (!shortcuts_allowed_) return std::unexpected("global shortcuts are not available in this build");
  if (!parse_accelerator(accelerator)) return std::unexpected("not a shortcut: " + accelerator);
  shortcuts_.insert(text::ascii_lower(accelerator));
  return {};
}

void ScriptShell::emit_to_window(const std::string& label, const std::string& name, const Json& payload) {
  auto it = windows_.find(label);
  if (it == windows_.end() || !page_hears_events(config_, label, it->second.url)) return;
  events_.push_back({{"window", label}, {"name", name}, {"payload", payload}});
}

Status ScriptShell::run_script(const std::string& label, const std::string& script) {
  if (!windows_.contains(label)) return std::unexpected("no window labelled " + label);
  scripts_[label].push_back(script);
  return {};
}

Status ScriptShell::open_external(const std::string& url) {
  std::lock_guard lock(opened_mutex_);
  if (browser_fails_) return std::unexpected(*browser_fails_);
  opened_.push_back(url);
  return {};
}

Status ScriptShell::show_in_file_manager(const std::filesystem::path& path, bool pick_out) {
  std::lock_guard lock(opened_mutex_);
  opened_.push_back((pick_out ? "show-items:" : "open-folder:") + path.string());
  return {};
}

Status ScriptShell::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(notifications_mutex_);
  notifications_.push_back({{"title", title}, {"body", body}});
  return {};
}

Result<std::filesystem::path> ScriptShell::downloads_folder() {
  const char* home = std::getenv("HOME");
  if (!home) return std::unexpected("HOME is not set");
  auto folder = std::filesystem::path(home) / "Downloads";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  return folder;
}

void ScriptShell::send_to_channel(const std::string& label, uint64_t channel, const Json& message) {
  events_.push_back({{"window", label}, {"channel", channel}, {"payload", message}});
}

Status ScriptShell::set_tray_menu(const std::vector<TrayMenuRow>& rows) {
  tray_rows_ = rows;
  ++tray_menus_set_;
  return {};
}

// Open dialogs take the scripted answers in the order they were shown.
void ScriptShell::answer_dialogs() {
  while (!open_dialogs_.empty() && !dialog_answers_.empty()) {
    auto reply = std::move(open_dialogs_.front());
    open_dialogs_.pop_front();
    Json answer = std::move(dialog_answers_.front());
    dialog_answers_.pop_front();
    reply(answer);
  }
}

void ScriptShell::choose_file(const std::string& title, const std::string& folder,
                              std::function<void(std::optional<std::string>)> done) {
  open_chooser("file", title, folder, std::move(done));
}

void ScriptShell::choose_folder(const std::string& title, const std::string& folder,
                                std::function<void(std::optional<std::string>)> done) {
  open_chooser("folder", title, folder, std::move(done));
}

void ScriptShell::open_chooser(const char* kind, const std::string& title, const std::string& folder,
                               std::function<void(std::optional<std::string>)> done) {
  dialogs_shown_.push_back({{"kind", kind}, {"title", title}, {"folder", folder}});
  open_dialogs_.push_back([done = std::move(done)](const Json& answer) {
    done(answer.is_string() ? std::optional<std::string>(answer.get<std::string>()) : std::nullopt);
  });
  answer_dialogs();
}

void ScriptShell::choose_files(const std::string& title, const std::string& filter_name,
                               const std::vector<std::string>& extensions,
                               std::function<void(std::vector<std::string>)> done) {
  dialogs_shown_.push_back({{"kind", "files"}, {"title", title}, {"filter", filter_name}, {"extensions", extensions}});
  open_dialogs_.push_back([done = std::move(done)](const Json& answer) {
    std::vector<std::string> paths;
    if (answer.is_array())
      for (const auto& p : answer)
        if (p.is_string()) paths.push_back(p.get<std::string>());
    done(std::move(paths));
  });
  answer_dialogs();
}

void ScriptShell::show_message_dialog(const MessageDialog& dialog, std::function<void(std::optional<size_t>)> done) {
  dialogs_shown_.push_back({{"kind", "message"},
                            {"title", dialog.title},
                            {"text", dialog.text},
                            {"buttons", dialog.buttons},
                            {"default", dialog.default_button.value_or(dialog.buttons.size() - 1)},
                            {"style", dialog.informational ? "informational" : "warning"}});
  open_dialogs_.push_back([buttons = dialog.buttons, done = std::move(done)](const Json& answer) {
    std::optional<size_t> pressed;
    for (size_t i = 0; i < buttons.size(); ++i)
      if (answer.is_string() && answer.get<std::string>() == buttons[i]) pressed = i;
    done(pressed);
  });
  answer_dialogs();
}

Result<bool> ScriptShell::autostart_enabled() {
  auto entry = autostart_entry_path();
  if (!entry) return std::unexpected(entry.error());
  return autostart_entry_enabled(*entry);
}

Status ScriptShell::set_autostart(bool enabled) {
  auto entry = autostart_entry_path();
  if (!entry) return std::unexpected(entry.error());
  return write_autostart_entry(*entry, enabled);
}

}  // namespace pellakin::desktop::testing
