#include "desktop/testing/script_shell.hpp"

#include "base/crypto/sha256.hpp"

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

Json error_answer(const std::string& text) { return {{"ok", false}, {"error", text}}; }

}  // namespace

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

std::optional<Json> ScriptShell::answer(const Json& request) {
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string())
    return error_answer("a request is an object with an \"op\"");
  const std::string op = request["op"];
  auto text_of = [&](const char* key) -> std::string {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (op == "windows") {
    Json list = Json::array();
    for (const auto& w : windows()) {
      // The window's own menu as it shows now: its title and row texts, nothing while hidden.
      Json menu = Json::array();
      if (const auto* rows = shown_window_menu(w.label)) {
        menu.push_back(window_menus_[w.label].title);
        for (const auto& r : *rows) menu.push_back(r.kind == TrayMenuRow::Kind::separator ? "-" : r.text);
      }
      list.push_back({{"label", w.label}, {"url", w.url}, {"visible", w.visible}, {"reloads", reloads_[w.label]},
                      {"frame", frames_[w.label]}, {"menu", menu}});
    }
    return Json{{"ok", true}, {"windows", list}};
  }
  if (op == "state") {
    Json shortcuts = Json::array();
    for (const auto& s : shortcuts_) shortcuts.push_back(s);
    Json menu = Json::array();
    for (const auto& m : handlers_.app_menu)
      menu.push_back({{"id", m.id}, {"text", m.text}, {"accelerator", m.accelerator}, {"submenu", m.submenu}});
    return Json{{"ok", true}, {"dock", dock_visible_}, {"managed", managed().names()}, {"shortcuts", shortcuts},
                {"menu", menu}, {"replies", replies_}};
  }
  if (op == "events") {
    Json list = Json::array();
    for (const auto& e : events_)
      if (!request.contains("window") || e["window"] == request["window"]) list.push_back(e);
    return Json{{"ok", true}, {"events", list}};
  }
  if (op == "invoke") {
    // A page's call: the window's label and the page's address are the caller's say.
    Json args = request.contains("args") ? request["args"] : Json::object();
    std::string url = text_of("url");
    if (!request.contains("url"))
      if (auto it = windows_.find(text_of("window")); it != windows_.end()) url = it->second.url;
    ReplyChannel reply([this](Result<Json> value) {
      Json line;
      if (value && value->is_binary()) {
        // Bytes for the page: their length and digest stand for them, read where they lie.
        const auto& bytes = value->get_binary();
        const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        line = Json{{"ok", true}, {"bytes", raw.size()}, {"sha256", crypto::sha256_hex(raw)}};
      } else {
        line = value ? Json{{"ok", true}, {"value", *value}} : error_answer(value.error());
      }
      post_main([this, line = std::move(line)] {
        ++replies_;
        write_answer(line);
      });
    });
    route_page_call(*this, config_, handlers_, text_of("window"), url, text_of("command"), std::move(args),
                    std::move(reply));
    return std::nullopt;
  }
  if (op == "native-invoke") {
    // A call from the application's own code: no window, no permission table, straight to the hub.
    Json args = request.contains("args") ? request["args"] : Json::object();
    ReplyChannel reply([this](Result<Json> value) {
      Json line = value ? Json{{"ok", true}, {"value", *value}} : error_answer(value.error());
      post_main([this, line = std::move(line)] {
        ++replies_;
        write_answer(line);
      });
    });
    const std::string command = text_of("command");
    if (!handlers_.invoke || !handlers_.invoke(*this, InvokeCall{"", command, std::move(args), reply}))
      reply.send(std::unexpected("command " + command + " not found"));
    return std::nullopt;
  }
  if (op == "page") {
    if (!config_.pages) return error_answer("no page table");
    auto page = serve_page(*config_.pages, config_.security_policy, text_of("path"));
    Json headers = Json::object();
    for (const auto& [name, value] : page.headers) headers[name] = value;
    return Json{{"ok", true}, {"status", page.status}, {"headers", headers}, {"body", page.body}};
  }
  if (op == "exit-request") {
    RunEvent event{RunEvent::Kind::exit_requested, std::nullopt};
    if (auto it = request.find("code"); it != request.end() && it->is_number_integer()) event.exit_code = it->get<int>();
    bool prevented = handlers_.run_event && handlers_.run_event(*this, event) == RunVerdict::prevent_exit;
    if (!prevented) {
      exit_code_ = event.exit_code.value_or(0);
      exited_ = true;
      if (handlers_.run_event) handlers_.run_event(*this, RunEvent{RunEvent::Kind::exit, std::nullopt});
    }
    return Json{{"ok", true}, {"prevented", prevented}};
  }
  if (op == "quit") {
    exit(0);
    return Json{{"ok", true}, {"exited", exited_}};
  }
  if (op == "reopen") {
    if (handlers_.run_event) handlers_.run_event(*this, RunEvent{RunEvent::Kind::reopen, std::nullopt});
    return Json{{"ok", true}};
  }
  if (op == "second-launch") {
    std::vector<std::string> args;
    if (auto it = request.find("args"); it != request.end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) args.push_back(a);
    if (handlers_.second_instance) handlers_.second_instance(*this, args, text_of("cwd"));
    return Json{{"ok", true}};
  }
  if (op == "focus-lost") {
    std::string label = text_of("label");
    if (!windows_.contains(label)) return error_answer("no window labelled " + label);
    if (handlers_.window_event) handlers_.window_event(*this, label, WindowEvent{WindowEvent::Kind::focus_lost});
    return Json{{"ok", true}};
  }
  if (op == "close") {
    // The user's close of a window: the close request, then the window goes.
    std::string label = text_of("label");
    if (!windows_.contains(label)) return error_answer("no window labelled " + label);
    if (handlers_.window_event) handlers_.window_event(*this, label, WindowEvent{WindowEvent::Kind::close_requested});
    destroy_window(label);
    return Json{{"ok", true}, {"exited", exited_}};
  }
  if (op == "tray-shown") {
    const bool went = tray_icon_shown() && !request.value("shown", true);
    tray_shown_ = request.value("shown", true);
    if (went && handlers_.run_event) handlers_.run_event(*this, RunEvent{RunEvent::Kind::tray_hidden, std::nullopt, true});
    return Json{{"ok", true}};
  }
  if (op == "shortcut") {
    // {"accelerator": "ctrl+alt+d", "pressed": true}: only a registered one reaches the handler.
    std::string accelerator = text::ascii_lower(text_of("accelerator"));
    auto event = parse_accelerator(accelerator);
    if (!event || !shortcuts_.contains(accelerator)) return error_answer("not registered: " + accelerator);
    event->pressed = !request.contains("pressed") || request["pressed"] == true;
    if (handlers_.shortcut) handlers_.shortcut(*this, *event);
    return Json{{"ok", true}};
  }
  if (op == "tray-icon") {
    // The tray icon's rectangle (physical pixels) and the monitor; without "rect", no icon.
    if (request.contains("rect")) {
      const Json& r = request["rect"];
      tray_icon_ = IconRect{r.at(0).get<double>(), r.at(1).get<double>(), r.at(2).get<double>(), r.at(3).get<double>()};
    } else {
      tray_icon_.reset();
    }
    monitor_ = MonitorFacts{};
    if (request.contains("scale")) monitor_.scale = request["scale"].get<double>();
    if (request.contains("monitor")) {
      monitor_.width = request["monitor"].at(0).get<double>();
      monitor_.height = request["monitor"].at(1).get<double>();
    }
    if (request.contains("origin")) {
      monitor_.x = request["origin"].at(0).get<double>();
      monitor_.y = request["origin"].at(1).get<double>();
    }
    return Json{{"ok", true}};
  }
  if (op == "menu" && request.contains("window")) {
    // A row of a window's own menu, chosen where it shows.
    std::string id = text_of("id");
    const auto* rows = shown_window_menu(text_of("window"));
    bool shown = rows && std::any_of(rows->begin(), rows->end(), [&](const TrayMenuRow& r) {
                   return r.id == id && (r.kind == TrayMenuRow::Kind::item || r.kind == TrayMenuRow::Kind::check);
                 });
    if (!shown) return error_answer("no window menu row " + id);
    if (handlers_.tray_menu_event) handlers_.tray_menu_event(*this, id);
    return Json{{"ok", true}};
  }
  if (op == "menu" && request.value("tray", false)) {
    std::string id = text_of("id");
    bool shown = tray_rows_ && std::any_of(tray_rows_->begin(), tray_rows_->end(), [&](const TrayMenuRow& r) {
                   return r.id == id && (r.kind == TrayMenuRow::Kind::item || r.kind == TrayMenuRow::Kind::check);
                 });
    if (!shown) return error_answer("no tray menu row " + id);
    if (handlers_.tray_menu_event) handlers_.tray_menu_event(*this, id);
    return Json{{"ok", true}};
  }
  if (op == "dialogs") {
    if (auto it = request.find("answers"); it != request.end() && it->is_array())
      for (const auto& a : *it) dialog_answers_.push_back(a);
    if (auto it = request.find("answer"); it != request.end()) dialog_answers_.push_back(*it);
    answer_dialogs();
    return Json{{"ok", true}, {"shown", dialogs_shown_}, {"open", open_dialogs_.size()}};
  }
  if (op == "menu-rows") {
    if (!tray_rows_) return error_answer("no tray icon");
    static constexpr const char* kKinds[] = {"item", "check", "separator", "disabled"};
    Json rows = Json::array();
    for (const auto& r : *tray_rows_) {
      Json row = {{"kind", kKinds[static_cast<int>(r.kind)]}, {"id", r.id}, {"text", r.text}};
      if (r.kind == TrayMenuRow::Kind::check) row["checked"] = r.checked;
      rows.push_back(std::move(row));
    }
    return Json{{"ok", true}, {"rows", rows}, {"builds", tray_menus_set_}};
  }
  if (op == "tray-click") {
    // A left click on the icon, at the point the panel reports (logical pixels).
    if (!tray_rows_) return error_answer("no tray icon");
    IconRect at{request.value("x", 0.0), request.value("y", 0.0), 0, 0, true};
    tray_icon_ = at;
    if (handlers_.tray_click) handlers_.tray_click(*this, at);
    return Json{{"ok", true}};
  }
  if (op == "menu") {
    std::string id = text_of("id");
    bool known = std::any_of(handlers_.app_menu.begin(), handlers_.app_menu.end(),
                             [&](const MenuItem& m) { return m.id == id; });
    if (!known) return error_answer("no menu item " + id);
    if (handlers_.menu_event) handlers_.menu_event(*this, id);
    return Json{{"ok", true}};
  }
  if (op == "navigate") {
    std::string label = text_of("window");
    auto it = windows_.find(label);
    if (it == windows_.end()) return error_answer("no window labelled " + label);
    std::string url = text_of("url");
    std::string source = request.contains("source") ? text_of("source") : it->second.url;
    auto hooks = hooks_[label];
    bool allowed = !hooks.navigation || hooks.navigation(url, source);
    if (allowed && request.value("fails", false)) {
      // The address cannot be reached: no page comes, the old one stays.
      if (hooks.page_load) hooks.page_load(url, PageLoad::Failed);
    } else if (allowed) {
      it->second.url = url;
      if (hooks.page_load) {
        hooks.page_load(url, PageLoad::Started);
        if (windows_.contains(label) && windows_[label].url == url) hooks.page_load(url, PageLoad::Finished);
      }
    }
    std::string now = windows_.contains(label) ? windows_[label].url : "";
    return Json{{"ok", true}, {"allowed", allowed}, {"url", now}};
  }
  if (op == "load") {
    std::string label = text_of("window");
    auto it = windows_.find(label);
    if (it == windows_.end()) return error_answer("no window labelled " + label);
    auto hooks = hooks_[label];
    if (hooks.page_load) hooks.page_load(it->second.url, text_of("event") == "started" ? PageLoad::Started : PageLoad::Finished);
    return Json{{"ok", true}};
  }
  if (op == "download") {
    std::string label = text_of("window");
    if (!windows_.contains(label)) return error_answer("no window labelled " + label);
    auto hooks = hooks_[label];
    if (!hooks.download) return Json{{"ok", true}, {"path", nullptr}};
    auto path = hooks.download(text_of("url"), text_of("name"));
    if (path) {
      (void)fs::write_file_atomic(*path, text_of("content"));
      if (hooks.download_finished) hooks.download_finished(text_of("url"), true);
    }
    return Json{{"ok", true}, {"path", path ? Json(*path) : Json(nullptr)}};
  }
  if (op == "open-urls") {
    std::vector<std::string> urls;
    if (auto it = request.find("urls"); it != request.end() && it->is_array())
      for (const auto& u : *it)
        if (u.is_string()) urls.push_back(u);
    if (open_urls_) open_urls_(urls);
    return Json{{"ok", true}};
  }
  if (op == "scheme") {
    // A media request of `window`'s page; `url`, when given, is where the main window is then.
    if (request.contains("url")) {
      auto it = windows_.find("main");
      if (it == windows_.end()) return error_answer("no window labelled main");
      it->second.url = text_of("url");
    }
    if (!handlers_.media_request) return error_answer("no media scheme");
    SchemeRequest media{text_of("window"), text_of("uri"), {}};
    if (auto it = request.find("headers"); it != request.end() && it->is_object())
      for (const auto& [name, value] : it->items())
        if (value.is_string()) media.headers.emplace_back(name, value.get<std::string>());
    handlers_.media_request(*this, std::move(media), [this](SchemeResponse r) {
      Json headers = Json::array();
      for (const auto& [name, value] : r.headers) headers.push_back({name, value});
      Json line = {{"ok", true}, {"status", r.status}, {"headers", headers}, {"length", r.body.size()},
                   {"sha256", crypto::sha256_hex(r.body)}};
      post_main([this, line = std::move(line)] { write_answer(line); });
    });
    return std::nullopt;
  }
  if (op == "opened") {
    std::lock_guard lock(opened_mutex_);
    return Json{{"ok", true}, {"urls", opened_}};
  }
  if (op == "browser") {
    std::lock_guard lock(opened_mutex_);
    auto it = request.find("fails");
    if (it != request.end() && it->is_string()) browser_fails_ = it->get<std::string>();
    else browser_fails_.reset();
    return Json{{"ok", true}};
  }
  if (op == "tray-text") {
    auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
    return Json{{"ok", true}, {"tooltip", text(tray_tooltip_)}, {"title", text(tray_title_)}};
  }
  if (op == "scripts") {
    auto it = scripts_.find(text_of("window"));
    return Json{{"ok", true}, {"scripts", it == scripts_.end() ? Json::array() : it->second}};
  }
  if (op == "clipboard") {
    if (request.value("clear", false)) clear_clipboard();
    if (auto t = request.find("text"); t != request.end() && t->is_string()) set_clipboard_text(t->get<std::string>());
    return Json{{"ok", true}, {"text", clipboard_ ? Json(*clipboard_) : Json(nullptr)}};
  }
  if (op == "notifications") {
    std::lock_guard lock(notifications_mutex_);
    return Json{{"ok", true}, {"notifications", notifications_}};
  }
  return error_answer("unknown op " + op);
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
