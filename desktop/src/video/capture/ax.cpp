#include "desktop/src/video/capture/ax.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/text/utf8.hpp"
#include "desktop/src/video/capture/sources.hpp"

namespace pellakin::desktop::video::capture {
namespace {

constexpr std::size_t kAxMaxRegions = 4000;
constexpr std::size_t kAxMaxSamples = 5000;
constexpr std::size_t kAxMaxTargets = 2000;
constexpr std::size_t kAxMaxTextChars = 200'000;
constexpr std::size_t kAxClickLookback = 256;
constexpr std::size_t kAxChainLength = 4;
constexpr int kAxMaxDepth = 34;
constexpr double kAxSameFrame = 0.005;

// System screens and the app itself; password managers come from window_privacy.
constexpr std::array<std::string_view, 3> kAxSystemApps{"loginwindow", "screencaptureui", "corvessa"};
constexpr std::array<std::string_view, 9> kAxTerminalApps{"terminal", "iterm2", "wezterm", "alacritty", "kitty",
                                                          "hyper",    "warp",   "ghostty", "tabby"};
constexpr std::array<std::string_view, 8> kAxCanvasWords{"figma", "google docs", "google sheets", "google slides",
                                                         "canva", "miro",        "excalidraw",    "tldraw"};
constexpr std::array<std::string_view, 5> kAxStopRoles{"AXWindow", "AXWebArea", "AXApplication", "AXSheet", "AXDialog"};
constexpr std::array<std::string_view, 9> kAxControlRoles{"AXButton",      "AXMenuItem",     "AXMenuBarItem",
                                                          "AXMenuButton",  "AXPopUpButton",  "AXRadioButton",
                                                          "AXCheckBox",    "AXLink",         "AXTab"};
constexpr std::array<std::string_view, 4> kAxTextInputRoles{"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField"};
constexpr std::array<std::string_view, 6> kAxTextRoles{"AXStaticText", "AXCell",      "AXHeading",
                                                       "AXTextArea",   "AXTextField", "AXLink"};
constexpr std::array<std::string_view, 6> kAxLeafRoles{"AXScrollBar",      "AXImage",         "AXProgressIndicator",
                                                       "AXValueIndicator", "AXBusyIndicator", "AXSecureTextField"};
constexpr std::array<std::string_view, 15> kAxChromeRoles{
    "AXButton",    "AXMenuItem",           "AXMenuBarItem", "AXMenuButton", "AXPopUpButton",
    "AXTab",       "AXTabGroup",           "AXRadioButton", "AXCheckBox",   "AXToolbar",
    "AXDisclosureTriangle", "AXWindow",    "AXSplitter",    "AXIncrementor", "AXSlider"};

template <std::size_t N>
bool ax_role_in(std::string_view role, const std::array<std::string_view, N>& roles) {
  return std::ranges::find(roles, role) != roles.end();
}

template <std::size_t N>
bool ax_in_list(const std::array<std::string_view, N>& list, std::string_view text) {
  return ax_role_in(text::to_lower(text::trim(text)), list);
}

bool ax_blank(std::string_view text) { return text::trim(text).empty(); }

// Never read: the app's own windows, password managers, private browser windows and system screens.
bool ax_owner_is_private(const AxOwner& owner, int32_t own_pid) {
  if (ax_in_list(kAxSystemApps, owner.app_title)) return true;
  const WindowDescription window{owner.app_title, owner.bundle_id, owner.window_title, 0,
                                 owner.pid > 0 ? owner.pid : -1};
  if (window_privacy(window, own_pid) != WindowPrivacy::ordinary) return true;
  // A browser window's title tells a private one; a title that could not be read (the bus did
  // not answer in time) tells nothing, and the window is left unread.
  return is_browser_window(window) && ax_blank(owner.window_title);
}

double ax_round(double value, double scale) { return std::round(value * scale) / scale; }

std::string ax_label(AxNode& node) {
  std::string label = node.title();
  if (ax_blank(label)) label = node.description();
  return label;
}

void blank_ax_sample(AxWatcher& watcher, uint64_t t, uint64_t now) {
  AxContext& ax = watcher.context;
  if (ax.samples.size() < kAxMaxSamples) ax.samples.push_back({t, true, 0});
  for (std::size_t index : ax.visible) ax.regions[index].to = t;
  ax.visible.clear();
  ax.previous_sample = t;
  watcher.next_sample = now + 1000;
}

void update_ax_regions(AxContext& ax, const AxWalk& walk, uint64_t t, const CaptureRect& rect) {
  uint64_t first_seen = t;
  if (ax.previous_sample) first_seen = std::max(*ax.previous_sample, t > 2000 ? t - 2000 : 0);
  struct RegionKey {
    bool secure;
    std::string role;
    std::string text;
    bool operator==(const RegionKey&) const = default;
  };
  struct RegionKeyHash {
    std::size_t operator()(const RegionKey& k) const {
      return std::hash<std::string>()(k.role) ^ (std::hash<std::string>()(k.text) * 31) ^ (k.secure ? 7 : 0);
    }
  };
  std::unordered_map<RegionKey, std::vector<std::size_t>, RegionKeyHash> held;
  for (std::size_t index : ax.visible) {
    const AxRegion& r = ax.regions[index];
    held[{r.secure, r.role, r.text}].push_back(index);
  }
  std::vector<std::size_t> now_visible;
  for (const auto& record : walk.records) {
    std::string text = record.secure ? std::string() : clean_label(record.label, 300);
    if (!record.secure && text::char_count(text) < 6) continue;
    const auto box = normalize_rect(record.frame, rect);
    if (!box) continue;
    RegionKey key{record.secure, text::copy_n_chars(record.role, 40), std::move(text)};
    auto it = held.find(key);
    if (it != held.end()) {
      auto& indices = it->second;
      const auto same = std::ranges::find_if(indices, [&](std::size_t i) {
        const AxFrame& f = ax.regions[i].box;
        return std::abs(f.x - box->x) < kAxSameFrame && std::abs(f.y - box->y) < kAxSameFrame &&
               std::abs(f.width - box->width) < kAxSameFrame && std::abs(f.height - box->height) < kAxSameFrame;
      });
      if (same != indices.end()) {
        ax.regions[*same].to = t;
        now_visible.push_back(*same);
        indices.erase(same);
        continue;
      }
    }
    const std::size_t chars = text::char_count(key.text);
    if (ax.regions.size() >= kAxMaxRegions || ax.text_chars + chars > kAxMaxTextChars) continue;
    ax.regions.push_back({key.role, key.text, first_seen, t, *box, key.secure});
    ax.text_chars += chars;
    now_visible.push_back(ax.regions.size() - 1);
  }
  for (const auto& [key, indices] : held)
    for (std::size_t index : indices) ax.regions[index].to = t;
  ax.visible = std::move(now_visible);
}

}  // namespace

std::string clean_label(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t count = 0;
  bool gap = false;
  bool started = false;  // a piece has begun, even one whose characters are all dropped
  for (std::size_t pos = 0; pos < text.size() && count < n;) {
    const char32_t cp = text::next_code_point(text, pos);
    if (text::is_unicode_space(cp)) {
      gap = true;
      continue;
    }
    if (gap && started) {
      // The joining space is a character of the result too.
      out += ' ';
      if (++count >= n) break;
    }
    gap = false;
    started = true;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    text::append_code_point(out, cp);
    ++count;
  }
  return out;
}

std::optional<AxFrame> normalize_rect(const AxFrame& f, const CaptureRect& rect) {
  if (!(rect.width > 0) || !(rect.height > 0)) return std::nullopt;
  if (!std::isfinite(f.x) || !std::isfinite(f.y) || !std::isfinite(f.width) || !std::isfinite(f.height)) return std::nullopt;
  if (!(f.width > 0) || !(f.height > 0)) return std::nullopt;
  const double left = std::clamp((f.x - rect.x) / rect.width, 0.0, 1.0);
  const double right = std::clamp((f.x + f.width - rect.x) / rect.width, 0.0, 1.0);
  const double top = std::clamp((f.y - rect.y) / rect.height, 0.0, 1.0);
  const double bottom = std::clamp((f.y + f.height - rect.y) / rect.height, 0.0, 1.0);
  if (right - left < 0.001 || bottom - top < 0.001) return std::nullopt;
  return AxFrame{ax_round(left, 1e4), ax_round(top, 1e4), ax_round(right - left, 1e4), ax_round(bottom - top, 1e4)};
}

bool is_secure_element(std::string_view role, std::string_view subrole) {
  return role == "AXSecureTextField" || subrole == "AXSecureTextField";
}

AxWalk walk_ax_window(AxNode& window, const AxBudget& budget, const RecordingClock& clock) {
  AxWalk walk;
  const uint64_t start = clock();
  struct Pending {
    std::unique_ptr<AxNode> owned;
    AxNode* node;
    int depth;
  };
  std::vector<Pending> stack;
  stack.push_back({nullptr, &window, 0});
  uint64_t visited = 0;
  while (!stack.empty()) {
    if (clock() - start >= budget.time_ms) {
      walk.incomplete = walk.time_limited = true;
      break;
    }
    if (visited >= budget.nodes) {
      walk.incomplete = true;
      break;
    }
    Pending current = std::move(stack.back());
    stack.pop_back();
    AxNode& node = *current.node;
    const std::string role = node.role();
    const std::string subrole = node.subrole();
    if (is_secure_element(role, subrole)) {
      if (auto frame = node.frame()) walk.records.push_back({role, "", *frame, true, false});
    } else {
      const bool text_input = ax_role_in(role, kAxTextInputRoles);
      bool has_chars = false;
      if (text_input) {
        const auto chars = node.character_count();
        has_chars = chars && *chars > 0;
      }
      std::string label = ax_label(node);
      const bool blank = ax_blank(label);
      if (blank && ax_role_in(role, kAxTextRoles)) walk.incomplete = true;
      if (!blank || has_chars) {
        if (auto frame = node.frame()) walk.records.push_back({role, std::move(label), *frame, false, has_chars});
      }
      if (!text_input && !ax_role_in(role, kAxLeafRoles)) {
        auto children = node.children();
        if (current.depth + 1 <= kAxMaxDepth) {
          for (auto it = children.rbegin(); it != children.rend(); ++it) {
            if (!*it) continue;
            AxNode* raw = it->get();
            stack.push_back({std::move(*it), raw, current.depth + 1});
          }
        } else if (std::ranges::any_of(children, [](const auto& c) { return c != nullptr; })) {
          walk.incomplete = true;
        }
      }
    }
    ++visited;
  }
  walk.duration_ms = clock() - start;
  return walk;
}

AxBudget next_ax_tier(const AxBudget& current, const AxWalk& walk) {
  if (walk.time_limited) {
    if (current == kAxTierA) return kAxTierB;
    if (current == kAxTierB) return kAxTierC;
    if (current == kAxTierC || current == kAxTierD) return kAxTierD;
    return kAxTierB;
  }
  if (walk.duration_ms < 50) return kAxTierA;
  if (walk.duration_ms < 150) return kAxTierB;
  if (walk.duration_ms < 250) return kAxTierC;
  return kAxTierD;
}

bool ax_sample_is_thin(const AxWalk& walk, std::string_view app_title, std::string_view window_title) {
  if (walk.incomplete) return true;
  if (ax_in_list(kAxTerminalApps, app_title)) return true;
  const std::string title = text::to_lower(window_title);
  if (std::ranges::any_of(kAxCanvasWords, [&](std::string_view w) { return title.contains(w); })) return true;
  if (std::ranges::any_of(walk.records, [](const AxWalkRecord& r) { return r.has_chars; })) return true;
  std::size_t total = 0;
  std::size_t content = 0;
  for (const auto& r : walk.records) {
    const std::size_t n = text::char_count(r.label);
    total += n;
    if (!ax_role_in(r.role, kAxChromeRoles)) content += n;
  }
  if (content < 100) return true;
  return 0.3 * static_cast<double>(total) > static_cast<double>(content);
}

void record_click_target(AxWatcher& watcher, AxTree& tree, uint64_t click_t, double x, double y, const CaptureRect& rect) {
  auto hit = tree.element_at(rect.x + rect.width * x, rect.y + rect.height * y);
  if (!hit || !hit->element || hit->owner.pid <= 0) return;
  if (hit->owner.pid == watcher.own_pid || ax_owner_is_private(hit->owner, watcher.own_pid)) return;
  struct ChainEntry {
    std::string role;
    std::string label;
    bool secure;
  };
  std::vector<ChainEntry> chain;
  std::unique_ptr<AxNode> node = std::move(hit->element);
  while (node && chain.size() < kAxChainLength) {
    std::string role = node->role();
    const bool secure = is_secure_element(role, node->subrole());
    chain.push_back({std::move(role), secure ? std::string() : ax_label(*node), secure});
    if (chain.size() >= kAxChainLength) break;
    node = node->parent();
  }
  for (const auto& entry : chain) {
    if (entry.secure || ax_role_in(entry.role, kAxStopRoles)) return;
    if (!ax_role_in(entry.role, kAxControlRoles)) continue;
    std::string name = clean_label(entry.label, 60);
    if (name.empty() || watcher.context.targets.size() >= kAxMaxTargets) return;
    watcher.context.targets.push_back({std::move(name), click_t, text::copy_n_chars(entry.role, 40)});
    return;
  }
}

void take_ax_sample(AxWatcher& watcher, AxTree& tree, uint64_t t, const CaptureRect& rect, const RecordingClock& clock) {
  const uint64_t now = clock();
  auto focus = tree.focused();
  if (!focus || !focus->window) return blank_ax_sample(watcher, t, now);
  if ((focus->owner.pid > 0 && focus->owner.pid == watcher.own_pid) || ax_owner_is_private(focus->owner, watcher.own_pid))
    return blank_ax_sample(watcher, t, now);
  const std::string& app = focus->owner.app_title;
  const auto tier = watcher.tiers.find(app);
  const AxBudget budget = tier == watcher.tiers.end() ? kAxTierA : tier->second;
  const AxWalk walk = walk_ax_window(*focus->window, budget, clock);
  const AxBudget next = next_ax_tier(budget, walk);
  watcher.tiers[app] = next;
  AxContext& ax = watcher.context;
  if (ax.samples.size() < kAxMaxSamples) {
    double cover = 0;
    if (focus->window_frame)
      if (auto box = normalize_rect(*focus->window_frame, rect)) cover = ax_round(box->width * box->height, 100);
    ax.samples.push_back({t, ax_sample_is_thin(walk, app, focus->owner.window_title), cover});
  }
  update_ax_regions(ax, walk, t, rect);
  ax.previous_sample = t;
  watcher.next_sample = clock() + next.interval_ms;
}

AxContext inspect_focused_window(std::shared_ptr<RecordingLog> log, RecordingClock clock,
                                 std::shared_ptr<std::atomic<bool>> stop, AxTree& tree, const AxSleep& sleep) {
  pthread_setname_np(pthread_self(), "cv-tutorial-ax");
  AxWatcher watcher;
  watcher.own_pid = static_cast<int32_t>(::getpid());
  if (stop->load()) return {};
  uint64_t t = 0;
  for (;;) {
    sleep(std::chrono::milliseconds(50));
    const uint64_t now = clock();
    bool paused = false;
    std::optional<LogEvent> click;
    CaptureRect rect;
    {
      std::lock_guard lock(log->mutex);
      paused = log->paused_at.has_value();
      if (!paused) t = log_time(now, log->paused_ms);
      const std::size_t n = log->events.size();
      for (std::size_t i = 0; i < std::min(n, kAxClickLookback); ++i) {
        const LogEvent& e = log->events[n - 1 - i];
        if (e.kind == LogEvent::Kind::click) {
          click = e;
          break;
        }
      }
      rect = log->rect;
    }
    if (!paused) {
      if (click && watcher.handled_click != click->t) {
        record_click_target(watcher, tree, click->t, click->x, click->y, rect);
        watcher.handled_click = click->t;
      }
      if (now >= watcher.next_sample) take_ax_sample(watcher, tree, t, rect, clock);
    }
    if (stop->load()) return std::move(watcher.context);
  }
}

Json ax_context_json(const AxContext& context) {
  Json regions = Json::array();
  for (const auto& r : context.regions) {
    if (r.to <= r.from && !r.secure) continue;
    Json region = Json::object();
    region["from"] = r.from;
    region["to"] = std::max(r.to, r.from + 1);
    region["role"] = r.role;
    region["text"] = r.text;
    region["box"] = Json{{"x", r.box.x}, {"y", r.box.y}, {"w", r.box.width}, {"h", r.box.height}};
    if (r.secure) region["secure"] = true;
    regions.push_back(std::move(region));
  }
  Json samples = Json::array();
  for (const auto& s : context.samples) {
    Json sample = Json::object();
    sample["t"] = s.t;
    sample["thin"] = s.thin;
    sample["cover"] = std::isfinite(s.cover) ? Json(s.cover) : Json();
    samples.push_back(std::move(sample));
  }
  Json targets = Json::array();
  for (const auto& target : context.targets)
    targets.push_back(Json{{"t", target.t}, {"name", target.name}, {"role", target.role}});
  Json out = Json::object();
  out["regions"] = std::move(regions);
  out["samples"] = std::move(samples);
  out["targets"] = std::move(targets);
  return out;
}

}  // namespace pellakin::desktop::video::capture
