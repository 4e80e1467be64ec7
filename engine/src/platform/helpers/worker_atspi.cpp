// The worker's accessibility side, over AT-SPI 2. Apps are found by process id (the X window's
// _NET_WM_PID and the AT-SPI application's process id agree). A snapshot stores each ref it
// hands out ("@w<X window id>:e<n>") with the element's index path below its application, its
// role and its name in $AGENT_DESKTOP_HOME/refs; a later request walks the path again and calls
// the ref stale when the role or the name differ.
#include <atspi/atspi.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine/src/platform/helpers/atspi_app_cache.hpp"
#include "engine/src/platform/helpers/atspi_roles.hpp"
#include "engine/src/platform/helpers/desktop_worker.hpp"

namespace pk_worker {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxElements = 5000;

// Owns one reference to an accessible.
struct Acc {
  AtspiAccessible* p = nullptr;
  Acc() = default;
  explicit Acc(AtspiAccessible* a) : p(a) {}
  Acc(const Acc& o) : p(o.p ? static_cast<AtspiAccessible*>(g_object_ref(o.p)) : nullptr) {}
  Acc& operator=(Acc o) {
    std::swap(p, o.p);
    return *this;
  }
  ~Acc() {
    if (p) g_object_unref(p);
  }
  explicit operator bool() const { return p != nullptr; }
};

std::string acc_name(AtspiAccessible* a) { return take_text(atspi_accessible_get_name(a, nullptr)); }

int child_count(AtspiAccessible* a) { return std::max(0, atspi_accessible_get_child_count(a, nullptr)); }

Acc child_at(AtspiAccessible* a, int i) { return Acc(atspi_accessible_get_child_at_index(a, i, nullptr)); }

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  bool on = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return on;
}

// An element's states, read once.
struct States {
  AtspiStateSet* set = nullptr;
  explicit States(AtspiAccessible* a) : set(atspi_accessible_get_state_set(a)) {}
  ~States() {
    if (set) g_object_unref(set);
  }
  States(const States&) = delete;
  States& operator=(const States&) = delete;
  bool has(AtspiStateType st) const { return set && atspi_state_set_contains(set, st); }
};

std::string role_of(AtspiAccessible* a, const States& states) {
  return role_from(
      atspi_accessible_get_role(a, nullptr), [&](AtspiStateType st) { return states.has(st); },
      [&] { return take_text(atspi_accessible_get_role_name(a, nullptr)); });
}

std::string role_of(AtspiAccessible* a) { return role_of(a, States(a)); }

std::optional<Extents> extents_of(AtspiAccessible* a) {
  AtspiComponent* component = atspi_accessible_get_component_iface(a);
  if (!component) return std::nullopt;
  AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
  g_object_unref(component);
  if (!r) return std::nullopt;
  Extents e{r->x, r->y, r->width, r->height};
  g_free(r);
  if (e.width <= 0 || e.height <= 0) return std::nullopt;
  return e;
}

std::optional<std::string> text_of(AtspiAccessible* a) {
  AtspiText* text = atspi_accessible_get_text_iface(a);
  if (!text) return std::nullopt;
  std::string out = take_text(atspi_text_get_text(text, 0, -1, nullptr));
  g_object_unref(text);
  return out;
}


// ---- finding the app and its window ----

Acc app_of_pid(pid_t pid) {
  Acc desktop(atspi_get_desktop(0));
  if (!desktop) return {};
  for (int i = 0, n = child_count(desktop.p); i < n; ++i) {
    Acc app = child_at(desktop.p, i);
    if (app && atspi_accessible_get_process_id(app.p, nullptr) == static_cast<guint>(pid)) return app;
  }
  return {};
}

struct Target {
  Acc app;
  pid_t pid = 0;
  std::string app_name;
  std::optional<XWindowInfo> window;  // the X window in front of this app, or the one asked for
};

std::optional<Target> find_target(const WorkerArgs& args, WorkerResult* failure) {
  auto windows = x_client_windows();
  Target target;
  auto window_id = args.option("window-id");
  auto app = args.option("app");
  if (window_id) {
    auto id = parse_window_id(*window_id);
    auto it = std::find_if(windows.begin(), windows.end(), [&](const XWindowInfo& w) { return id && w.id == *id; });
    if (it == windows.end()) {
      *failure = WorkerResult::fail("WINDOW_NOT_FOUND", *window_id);
      return std::nullopt;
    }
    target.window = *it;
  } else if (app) {
    for (const auto& w : windows) {
      if (strcasecmp(app_name_of(w).c_str(), app->c_str()) == 0 || strcasecmp(w.app_instance.c_str(), app->c_str()) == 0 ||
          (!w.app_id.empty() && w.app_id == *app)) {
        target.window = w;
        break;
      }
    }
  } else {
    auto it = std::find_if(windows.begin(), windows.end(), [](const XWindowInfo& w) { return w.focused; });
    if (it == windows.end()) {
      *failure = WorkerResult::fail("APP_NOT_FOUND", "no app is in front");
      return std::nullopt;
    }
    target.window = *it;
  }
  if (target.window) {
    target.pid = target.window->pid;
    target.app_name = app_name_of(*target.window);
    target.app = app_of_pid(target.pid);
  } else {
    // An app without a window of its own: its accessibility name.
    Acc desktop(atspi_get_desktop(0));
    for (int i = 0, n = desktop ? child_count(desktop.p) : 0; i < n; ++i) {
      Acc candidate = child_at(desktop.p, i);
      if (candidate && strcasecmp(acc_name(candidate.p).c_str(), app->c_str()) == 0) {
        target.app = candidate;
        target.pid = static_cast<pid_t>(atspi_accessible_get_process_id(candidate.p, nullptr));
        target.app_name = acc_name(candidate.p);
        break;
      }
    }
  }
  if (!target.app) {
    *failure = WorkerResult::fail("APP_NOT_FOUND", app ? *app : target.app_name.empty() ? "the app in front" : target.app_name);
    return std::nullopt;
  }
  return target;
}

// The app's window element that stands for the X window: same title, else the active one,
// else the first. Its index among the app's children goes to `index`.
Acc window_element(const Target& target, int* index) {
  int active = -1, titled = -1;
  int n = child_count(target.app.p);
  for (int i = 0; i < n; ++i) {
    Acc w = child_at(target.app.p, i);
    if (!w) continue;
    if (titled < 0 && target.window && acc_name(w.p) == target.window->title) titled = i;
    if (active < 0 && has_state(w.p, ATSPI_STATE_ACTIVE)) active = i;
  }
  *index = titled >= 0 ? titled : active >= 0 ? active : (n > 0 ? 0 : -1);
  return *index >= 0 ? child_at(target.app.p, *index) : Acc();
}

std::string scope_of(const Target& target) {
  return "w" + std::to_string(target.window ? target.window->id : 0);
}

// ---- the ref store ----

fs::path refs_dir() {
  const char* home = std::getenv("AGENT_DESKTOP_HOME");
  fs::path dir = fs::path(home && *home ? home : "/tmp") / "refs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

JsonOut load_scope(const std::string& scope) {
  std::ifstream in(refs_dir() / (scope + ".json"));
  if (!in) return JsonOut();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto store = pellakin::json::parse_lenient(text);
  return store ? std::move(*store) : JsonOut();
}

void save_scope(const std::string& scope, const JsonOut& store) {
  fs::path dir = refs_dir();
  fs::path tmp = dir / ("." + scope + "." + std::to_string(::getpid()));
  {
    std::ofstream out(tmp);
    out << store.dump();
  }
  ::chmod(tmp.c_str(), 0600);
  std::error_code ec;
  fs::rename(tmp, dir / (scope + ".json"), ec);
}

// What a snapshot or a find hands out: elements as JSON with refs, and the store entries.
struct Walk {
  std::string scope;
  JsonOut entries = JsonOut::object();
  int next = 1;
  bool interactive_only = false;
  bool complete = true;
  std::size_t seen = 0;
  // A walk that takes longer stops where it is and says so: the engine gives a request 10 s.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  bool out_of_room() {
    if (seen >= kMaxElements || std::chrono::steady_clock::now() >= deadline) {
      complete = false;
      return true;
    }
    return false;
  }
};

std::string new_ref(Walk& walk, const std::vector<int>& path, const std::string& role, const std::string& name) {
  std::string id = "e" + std::to_string(walk.next++);
  walk.entries[id] = {{"path", path}, {"role", role}, {"name", name}};
  return "@" + walk.scope + ":" + id;
}

JsonOut element_json(AtspiAccessible* a, const std::string& role, const std::string& name, const States& states) {
  JsonOut e = {{"role", role}, {"name", name}};
  if (role == "textfield" || role == "textarea" || role == "combobox") {
    if (auto value = text_of(a)) e["value"] = *value;
  } else if (role == "securetextfield") {
    e["secure"] = true;
  }
  if (auto ext = extents_of(a)) {
    e["bounds"] = {{"x", ext->x}, {"y", ext->y}, {"width", ext->width}, {"height", ext->height}};
  }
  e["enabled"] = states.has(ATSPI_STATE_ENABLED) || states.has(ATSPI_STATE_SENSITIVE);
  if (states.has(ATSPI_STATE_FOCUSED)) e["focused"] = true;
  return e;
}

JsonOut walk_children(Walk& walk, AtspiAccessible* a, std::vector<int>& path, int depth);

JsonOut walk_tree(Walk& walk, AtspiAccessible* a, std::vector<int>& path, int depth) {
  if (depth > kMaxDepth) {
    walk.complete = false;
    return nullptr;
  }
  if (walk.out_of_room()) return nullptr;
  ++walk.seen;
  const States states(a);
  std::string role = role_of(a, states), name = acc_name(a);
  JsonOut e = element_json(a, role, name, states);
  if (!walk.interactive_only || is_worker_interactive(role)) e["ref_id"] = new_ref(walk, path, role, name);
  JsonOut children = walk_children(walk, a, path, depth);
  if (!children.empty()) e["children"] = std::move(children);
  return e;
}

JsonOut walk_children(Walk& walk, AtspiAccessible* a, std::vector<int>& path, int depth) {
  JsonOut children = JsonOut::array();
  for (int i = 0, n = child_count(a); i < n; ++i) {
    Acc child = child_at(a, i);
    if (!child) continue;
    path.push_back(i);
    JsonOut c = walk_tree(walk, child.p, path, depth + 1);
    path.pop_back();
    if (!c.is_null()) children.push_back(std::move(c));
    if (i + 1 < n && walk.out_of_room()) break;
  }
  return children;
}

// The same walk over the app's cache; where the app left elements out of it, they are read in
// first (fill_gap).
JsonOut walk_cached(Walk& walk, AppCache& cache, std::size_t index, std::vector<int>& path, int depth) {
  if (depth > kMaxDepth) {
    walk.complete = false;
    return nullptr;
  }
  if (walk.out_of_room()) return nullptr;
  ++walk.seen;
  if (static_cast<int>(cache.items[index].children.size()) != cache.items[index].child_count) {
    fill_gap(cache, index, kMaxElements + 1 - std::min(walk.seen, kMaxElements), walk.deadline);
  }
  const CacheItem& item = cache.items[index];
  const std::string role = cached_role(item);
  JsonOut e = {{"role", role}, {"name", item.name}};
  const bool text_role = role == "textfield" || role == "textarea" || role == "combobox";
  if (text_role) {
    if (auto value = cached_text(cache, item)) e["value"] = *value;
  } else if (role == "securetextfield") {
    e["secure"] = true;
  }
  // Bounds only where the element is listed: a name, a value or an interactive role.
  if (!item.name.empty() || text_role || is_worker_interactive(role)) {
    if (auto ext = cached_extents(cache, item)) {
      e["bounds"] = {{"x", ext->x}, {"y", ext->y}, {"width", ext->width}, {"height", ext->height}};
    }
  }
  e["enabled"] = item.has(ATSPI_STATE_ENABLED) || item.has(ATSPI_STATE_SENSITIVE);
  if (item.has(ATSPI_STATE_FOCUSED)) e["focused"] = true;
  if (!walk.interactive_only || is_worker_interactive(role)) e["ref_id"] = new_ref(walk, path, role, item.name);
  if (item.child_count < 0) walk.complete = false;  // its children could not be read in time
  JsonOut children = JsonOut::array();
  const std::vector<std::size_t> kids = item.children;
  for (std::size_t k = 0; k < kids.size(); ++k) {
    path.push_back(cache.items[kids[k]].index);
    JsonOut c = walk_cached(walk, cache, kids[k], path, depth + 1);
    path.pop_back();
    if (!c.is_null()) children.push_back(std::move(c));
    if (k + 1 < kids.size() && walk.out_of_room()) break;
  }
  if (!children.empty()) e["children"] = std::move(children);
  return e;
}

struct Resolved {
  Acc element;
  std::vector<int> path;
  std::string scope;
  pid_t pid = 0;
};

// The element a ref names, walked again from its application.
std::optional<Resolved> resolve_ref(const std::string& ref, WorkerResult* failure) {
  auto stale = [&] {
    *failure = WorkerResult::fail("STALE_REF", "the element of " + ref + " is gone", "not_delivered");
    return std::nullopt;
  };
  auto colon = ref.find(":e");
  if (!ref.starts_with("@") || colon == std::string::npos) return stale();
  Resolved out;
  out.scope = ref.substr(1, colon - 1);
  std::string id = ref.substr(colon + 1);
  JsonOut store = load_scope(out.scope);
  if (!store.is_object() || !store.contains("entries") || !store["entries"].contains(id)) return stale();
  const auto& entry = store["entries"][id];
  out.pid = store.value("pid", 0);
  Acc node = app_of_pid(out.pid);
  if (!node) return stale();
  for (const auto& index : entry["path"]) {
    int i = index.get<int>();
    if (i < 0 || i >= child_count(node.p)) return stale();
    node = child_at(node.p, i);
    if (!node) return stale();
    out.path.push_back(i);
  }
  if (role_of(node.p) != entry.value("role", "") || acc_name(node.p) != entry.value("name", "")) return stale();
  out.element = node;
  return out;
}

// The accessibility bus is reached through the session bus, or named on the X root.
bool accessibility_reachable() {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (session && *session) return true;
  Display* d = x_display();
  if (!d) return false;
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "AT_SPI_BUS", False), 0, 1024, False, AnyPropertyType,
                     &type, &format, &count, &after, &data);
  if (data) XFree(data);
  return count > 0;
}

std::optional<WorkerResult> init_atspi() {
  static const bool reachable = [] {
    if (!accessibility_reachable()) return false;
    atspi_init();
    // A hung app answers APP_UNRESPONSIVE before the engine's own time-out ends the run.
    atspi_set_timeout(3000, 6000);
    return true;
  }();
  if (!reachable) return WorkerResult::fail("PERM_DENIED", "the accessibility bus is not running on this desktop");
  return std::nullopt;
}

std::string describe(AtspiAccessible* a) { return role_of(a) + " \"" + acc_name(a) + "\""; }

// Walks the window element for the first element that satisfies `match`.
template <typename Match>
void search(AtspiAccessible* a, std::vector<int>& path, int depth, std::size_t* seen, const Match& match) {
  if (depth > kMaxDepth || *seen >= kMaxElements) return;
  ++*seen;
  if (match(a, path)) return;
  for (int i = 0, n = child_count(a); i < n; ++i) {
    Acc child = child_at(a, i);
    if (!child) continue;
    path.push_back(i);
    search(child.p, path, depth + 1, seen, match);
    path.pop_back();
  }
}

// The app the request names (or the one in front) and its window element.
struct TargetWindow {
  Target target;
  Acc window;
  int index = -1;  // the window's place among the app's children
};

std::optional<TargetWindow> find_target_window(const WorkerArgs& args, WorkerResult* failure) {
  if (auto off = init_atspi()) {
    *failure = *off;
    return std::nullopt;
  }
  auto target = find_target(args, failure);
  if (!target) return std::nullopt;
  TargetWindow out{std::move(*target), {}, -1};
  out.window = window_element(out.target, &out.index);
  if (!out.window) {
    *failure = WorkerResult::fail("WINDOW_NOT_FOUND", "the app " + out.target.app_name + " shows no window");
    return std::nullopt;
  }
  return out;
}

// The element the request's ref (its first word) names.
std::optional<Resolved> element_of_request(const WorkerArgs& args, WorkerResult* failure) {
  if (auto off = init_atspi()) {
    *failure = *off;
    return std::nullopt;
  }
  if (args.words.empty()) {
    *failure = WorkerResult::fail("INVALID_ARGS", "no ref given", "not_delivered");
    return std::nullopt;
  }
  return resolve_ref(args.words.front(), failure);
}

}  // namespace

WorkerResult snapshot(const WorkerArgs& args) {
  if (auto off = init_atspi()) return *off;
  WorkerResult failure;
  Walk walk;
  walk.interactive_only = args.flag("interactive");
  JsonOut tree;
  std::string app_name, window_title;
  pid_t pid = 0;
  std::vector<int> path;
  if (auto root = args.option("root")) {
    auto resolved = resolve_ref(*root, &failure);
    if (!resolved) return failure;
    walk.scope = resolved->scope;
    pid = resolved->pid;
    Acc app = app_of_pid(pid);
    app_name = acc_name(app.p);
    path = resolved->path;
    tree = walk_tree(walk, resolved->element.p, path, 0);
  } else {
    auto target = find_target(args, &failure);
    if (!target) return failure;
    int index = -1;
    Acc window = window_element(*target, &index);
    if (!window) return WorkerResult::fail("WINDOW_NOT_FOUND", "the app " + target->app_name + " shows no window");
    walk.scope = scope_of(*target);
    pid = target->pid;
    app_name = target->app_name;
    window_title = acc_name(window.p);
    path.push_back(index);
    auto cache = read_app_cache(target->app.p);
    const char* window_path = reinterpret_cast<AtspiObject*>(window.p)->path;
    auto at = cache && window_path ? cache->by_path.find(window_path) : decltype(cache->by_path.end()){};
    if (cache && window_path && at != cache->by_path.end()) {
      tree = walk_cached(walk, *cache, at->second, path, 0);
    } else {
      tree = walk_tree(walk, window.p, path, 0);
    }
  }
  save_scope(walk.scope, {{"pid", pid}, {"entries", walk.entries}});
  return WorkerResult::ok({{"app", {{"name", app_name}, {"pid", pid}}},
                           {"window", {{"title", window_title}}},
                           {"complete", walk.complete},
                           {"tree", tree}});
}

WorkerResult find_elements(const WorkerArgs& args) {
  WorkerResult failure;
  auto found = find_target_window(args, &failure);
  if (!found) return failure;
  const Target* target = &found->target;
  const int index = found->index;
  Acc& window = found->window;
  std::size_t limit = 10;
  if (auto l = args.option("limit"); l && !l->empty()) limit = std::clamp<std::size_t>(std::strtoul(l->c_str(), nullptr, 10), 1, 100);
  bool focused_only = std::find(args.words.begin(), args.words.end(), "focused=true") != args.words.end();
  Walk walk;
  walk.scope = scope_of(*target);
  JsonOut store = load_scope(walk.scope);
  if (store.is_object() && store.value("pid", 0) == target->pid && store.contains("entries")) {
    walk.entries = store["entries"];
    for (auto& [key, value] : walk.entries.items()) walk.next = std::max(walk.next, std::atoi(key.c_str() + 1) + 1);
  }
  JsonOut matches = JsonOut::array();
  std::vector<int> path{index};
  std::size_t seen = 0;
  search(window.p, path, 0, &seen, [&](AtspiAccessible* a, const std::vector<int>& at) {
    if (matches.size() >= limit) return true;
    const States states(a);
    if (focused_only && !states.has(ATSPI_STATE_FOCUSED)) return false;
    std::string role = role_of(a, states), name = acc_name(a);
    JsonOut e = element_json(a, role, name, states);
    e["ref_id"] = new_ref(walk, at, role, name);
    matches.push_back(std::move(e));
    return false;
  });
  save_scope(walk.scope, {{"pid", target->pid}, {"entries", walk.entries}});
  return WorkerResult::ok({{"matches", matches}});
}

WorkerResult click_element(const WorkerArgs& args) {
  WorkerResult failure;
  auto resolved = element_of_request(args, &failure);
  if (!resolved) return failure;
  AtspiAccessible* a = resolved->element.p;
  AtspiAction* action = atspi_accessible_get_action_iface(a);
  int chosen = -1;
  for (const char* wanted : {"click", "press", "activate"}) {
    for (int i = 0, n = action ? atspi_action_get_n_actions(action, nullptr) : 0; i < n && chosen < 0; ++i) {
      if (take_text(atspi_action_get_action_name(action, i, nullptr)) == wanted) chosen = i;
    }
  }
  if (chosen < 0) {
    if (action) g_object_unref(action);
    return WorkerResult::fail("ACTION_NOT_SUPPORTED", describe(a) + " offers no click, press or activate action",
                              "not_delivered");
  }
  bool done = atspi_action_do_action(action, chosen, nullptr);
  g_object_unref(action);
  if (!done) return WorkerResult::fail("ACTION_FAILED", "the app did not take the click on " + describe(a));
  return WorkerResult::ok({{"clicked", args.words.front()}});
}

namespace {

WorkerResult edit_text(const WorkerArgs& args, const std::string& input, bool replace) {
  WorkerResult failure;
  auto resolved = element_of_request(args, &failure);
  if (!resolved) return failure;
  AtspiAccessible* a = resolved->element.p;
  AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(a);
  if (!editable || !has_state(a, ATSPI_STATE_EDITABLE)) {
    if (editable) g_object_unref(editable);
    if (replace) {
      if (AtspiValue* value = atspi_accessible_get_value_iface(a)) {
        char* end = nullptr;
        double number = std::strtod(input.c_str(), &end);
        bool set = end && end != input.c_str() && atspi_value_set_current_value(value, number, nullptr);
        g_object_unref(value);
        if (set) return WorkerResult::ok({{"set", args.words.front()}});
      }
    }
    return WorkerResult::fail("ACTION_NOT_SUPPORTED", describe(a) + " is not editable", "not_delivered");
  }
  bool done = false;
  if (replace) {
    done = atspi_editable_text_set_text_contents(editable, input.c_str(), nullptr);
  } else {
    int caret = -1;
    if (AtspiText* text = atspi_accessible_get_text_iface(a)) {
      caret = atspi_text_get_caret_offset(text, nullptr);
      if (caret < 0) caret = atspi_text_get_character_count(text, nullptr);
      g_object_unref(text);
    }
    done = atspi_editable_text_insert_text(editable, std::max(caret, 0), input.c_str(),
                                           static_cast<gint>(input.size()), nullptr);
  }
  g_object_unref(editable);
  if (!done) return WorkerResult::fail("ACTION_FAILED", "the app did not take the text for " + describe(a));
  return WorkerResult::ok({{replace ? "set" : "typed", args.words.front()}});
}

}  // namespace

WorkerResult set_value(const WorkerArgs& args, const std::string& input) { return edit_text(args, input, true); }

WorkerResult type_into(const WorkerArgs& args, const std::string& input) { return edit_text(args, input, false); }

WorkerResult scroll_element(const WorkerArgs& args) {
  WorkerResult failure;
  auto resolved = element_of_request(args, &failure);
  if (!resolved) return failure;
  auto ext = extents_of(resolved->element.p);
  if (!ext) return WorkerResult::fail("ACTION_NOT_SUPPORTED", describe(resolved->element.p) + " has no place on screen", "not_delivered");
  std::string direction = args.option("direction").value_or("down");
  int amount = std::clamp(std::atoi(args.option("amount").value_or("1").c_str()), 1, 100);
  if (!x_wheel(ext->x + ext->width / 2, ext->y + ext->height / 2, direction, amount)) {
    return WorkerResult::fail("ACTION_NOT_SUPPORTED", "the X server cannot take synthetic wheel steps", "not_delivered");
  }
  return WorkerResult::ok({{"scrolled", amount}});
}

WorkerResult wait_for(const WorkerArgs& args) {
  if (auto off = init_atspi()) return *off;
  auto title = args.option("window");
  auto text = args.option("text");
  auto app = args.option("app");
  long timeout = std::clamp(std::atol(args.option("timeout").value_or("1000").c_str()), 1L, 10'000L);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string wanted = lower(title ? *title : text.value_or(""));
  for (;;) {
    if (title) {
      for (const auto& w : x_client_windows()) {
        bool app_ok = !app || strcasecmp(app_name_of(w).c_str(), app->c_str()) == 0;
        if (app_ok && lower(w.title).find(wanted) != std::string::npos) return WorkerResult::ok({{"found", w.title}});
      }
    } else {
      WorkerResult failure;
      if (auto target = find_target(args, &failure)) {
        int index = -1;
        Acc window = window_element(*target, &index);
        bool found = false;
        std::vector<int> path;
        std::size_t seen = 0;
        if (window) {
          search(window.p, path, 0, &seen, [&](AtspiAccessible* a, const std::vector<int>&) {
            if (found) return true;
            std::string shown = acc_name(a);
            if (role_of(a) != "securetextfield") shown += " " + text_of(a).value_or("");
            found = lower(shown).find(wanted) != std::string::npos;
            return found;
          });
        }
        if (found) return WorkerResult::ok({{"found", *text}});
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return WorkerResult::fail("TIMEOUT", "\"" + (title ? *title : *text) + "\" did not appear");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

WorkerResult browser_pages(const WorkerArgs& args) {
  WorkerResult failure;
  auto found = find_target_window(args, &failure);
  if (!found) return failure;
  const Target* target = &found->target;
  Acc& focused = found->window;
  JsonOut titles = JsonOut::array();
  for (int i = 0, n = child_count(target->app.p); i < n; ++i) {
    if (Acc w = child_at(target->app.p, i)) titles.push_back(acc_name(w.p));
  }
  // Depth first, the last pushed element next; web areas give their address and are not
  // entered. Past 1500 elements or 29 levels the pages are not told.
  JsonOut urls = JsonOut::array();
  std::vector<std::pair<Acc, int>> stack;
  stack.emplace_back(focused, 0);
  std::size_t handled = 0;
  while (!stack.empty()) {
    auto [element, depth] = stack.back();
    stack.pop_back();
    if (handled++ >= 1500) return WorkerResult::fail("ELEMENT_NOT_FOUND", "the window holds too many elements");
    if (atspi_accessible_get_role(element.p, nullptr) == ATSPI_ROLE_DOCUMENT_WEB) {
      AtspiDocument* doc = atspi_accessible_get_document_iface(element.p);
      gchar key[] = "DocURL";
      std::string url = doc ? take_text(atspi_document_get_document_attribute_value(doc, key, nullptr)) : "";
      if (doc) g_object_unref(doc);
      if (url.empty() || url.size() > 16384) return WorkerResult::fail("ELEMENT_NOT_FOUND", "a page has no readable address");
      urls.push_back(url);
      continue;
    }
    if (depth > 29) return WorkerResult::fail("ELEMENT_NOT_FOUND", "the window is nested too deep");
    for (int i = 0, n = child_count(element.p); i < n; ++i) {
      if (Acc child = child_at(element.p, i)) stack.emplace_back(child, depth + 1);
    }
  }
  return WorkerResult::ok({{"focused_title", acc_name(focused.p)}, {"titles", titles}, {"urls", urls}});
}

}  // namespace pk_worker
