// The test's side of the script socket: one request, its answer, acting on the shell as the
// system or the user would.
#include <algorithm>
#include <string>

#include "base/crypto/sha256.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/platform/accelerator.hpp"
#include "desktop/src/platform/page_calls.hpp"
#include "desktop/testing/script_shell.hpp"

namespace pellakin::desktop::testing {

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
                {"menu", menu}, {"replies", replies_}, {"forgotten_sites", forgotten_sites_}};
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
  if (op == "site-data") {
    // With "answer_held": true the removals held so far are answered, as the next ones will be.
    if (request.value("answer_held", false)) {
      Status outcome = site_data_fails_ ? fail(*site_data_fails_) : Status{};
      for (auto& done : std::exchange(unanswered_site_data_, {})) done(outcome);
      return Json{{"ok", true}};
    }
    auto it = request.find("fails");
    if (it != request.end() && it->is_string()) site_data_fails_ = it->get<std::string>();
    else site_data_fails_.reset();
    site_data_silent_ = request.value("silent", false);
    return Json{{"ok", true}};
  }
  if (op == "notifications") {
    std::lock_guard lock(notifications_mutex_);
    return Json{{"ok", true}, {"notifications", notifications_}};
  }
  return error_answer("unknown op " + op);
}

}  // namespace pellakin::desktop::testing
