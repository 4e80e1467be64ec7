#include "engine/src/computer/tool_args.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/computer/clip_one_line.hpp"

namespace pellakin::computer {
namespace {

constexpr std::size_t kTypedTextMax = 4000;
constexpr std::size_t kShortTextMax = 200;
constexpr uint64_t kWaitMaxMs = 3000;
constexpr std::size_t kMaxSteps = 8;
constexpr std::string_view kStepHint =
    R"(a step is {"tool":"computer_wait","args":{"ms":800}} or flat {"tool":"computer_wait","ms":800})";
constexpr std::string_view kToolPrefix = "mcp__pellakin__";
constexpr std::array<std::string_view, 10> kStepTools = {
    "computer_click",  "computer_mouse",     "computer_type", "computer_key",      "computer_scroll",
    "computer_open",   "computer_set_value", "computer_wait", "computer_snapshot", "computer_screenshot"};
constexpr std::string_view kDirectionError = "direction must be up, down, left or right";
constexpr std::string_view kPixelsError = "x and y must be numbers: pixels in the last computer_screenshot image";

const Json* member(const Json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

bool is_direction(std::string_view d) { return d == "up" || d == "down" || d == "left" || d == "right"; }

// A non-negative integer gives min(n, 50) with 0 made 1; anything else 3.
uint32_t amount_arg(const Json& args) {
  const Json* v = member(args, "amount");
  if (!v || !v->is_number_integer()) return 3;
  uint64_t n = 0;
  if (v->is_number_unsigned()) n = v->get<uint64_t>();
  else if (auto s = v->get<int64_t>(); s >= 0) n = static_cast<uint64_t>(s);
  else return 3;
  return static_cast<uint32_t>(std::clamp<uint64_t>(n, 1, 50));
}

// A JSON number below 1000000 in size, rounded half away from zero.
std::optional<int32_t> pixel_arg(const Json& args, std::string_view name) {
  const Json* v = member(args, name);
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d) || std::fabs(d) >= 1000000.0) return std::nullopt;
  return static_cast<int32_t>(std::round(d));
}

Result<act::Scroll> scroll_args(const Json& args) {
  auto direction = read_nonblank_arg(args, "direction");
  if (!direction) return std::unexpected(direction.error());
  std::string d = text::to_lower(text::trim(*direction));
  if (!is_direction(d)) return fail(std::string(kDirectionError));
  uint32_t amount = amount_arg(args);
  auto ref = read_nonblank_arg(args, "ref");
  if (!ref) return std::unexpected(ref.error());
  return act::Scroll{std::move(d), amount, std::move(*ref)};
}

Result<act::Mouse> mouse_args(const Json& args) {
  act::Mouse m;
  std::string name = "click";
  if (const Json* a = member(args, "action")) name = a->is_string() ? text::to_lower(text::trim(a->get_ref<const std::string&>())) : "";
  static constexpr std::array<std::pair<std::string_view, act::MouseKind>, 8> kinds = {{
      {"click", act::MouseKind::click},
      {"double_click", act::MouseKind::double_click},
      {"triple_click", act::MouseKind::triple_click},
      {"right_click", act::MouseKind::right_click},
      {"middle_click", act::MouseKind::middle_click},
      {"move", act::MouseKind::move},
      {"drag", act::MouseKind::drag},
      {"scroll", act::MouseKind::scroll},
  }};
  auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == name; });
  if (kind == kinds.end())
    return fail("action must be click, double_click, triple_click, right_click, middle_click, move, drag or scroll");
  m.kind = kind->second;
  auto x = pixel_arg(args, "x");
  auto y = pixel_arg(args, "y");
  if (!x || !y) return fail(std::string(kPixelsError));
  m.x = *x;
  m.y = *y;
  if (m.kind == act::MouseKind::drag) {
    auto tx = pixel_arg(args, "toX");
    auto ty = pixel_arg(args, "toY");
    if (!tx || !ty) return fail("a drag needs toX and toY: pixels in the last computer_screenshot image");
    m.to = std::make_pair(*tx, *ty);
  }
  if (m.kind == act::MouseKind::scroll) {
    const Json* d = member(args, "direction");
    std::string dir = d && d->is_string() ? text::to_lower(text::trim(d->get_ref<const std::string&>())) : "";
    if (!is_direction(dir)) return fail(std::string(kDirectionError));
    m.direction = std::move(dir);
  }
  m.amount = amount_arg(args);
  if (const Json* mods = member(args, "modifiers"); mods && !mods->is_null()) {
    if (!mods->is_array()) return fail(R"(modifiers must be a list like ["cmd"])");
    for (const Json& e : *mods) {
      std::string w = e.is_string() ? text::to_lower(text::trim(e.get_ref<const std::string&>())) : "";
      std::string as;
      if (w == "cmd" || w == "command" || w == "meta") as = "cmd";
      else if (w == "ctrl" || w == "control") as = "ctrl";
      else if (w == "alt" || w == "opt" || w == "option") as = "alt";
      else if (w == "shift") as = "shift";
      else return fail("modifiers may only be shift, cmd, alt or ctrl");
      m.modifiers.push_back(std::move(as));
    }
    std::sort(m.modifiers.begin(), m.modifiers.end());
    m.modifiers.erase(std::unique(m.modifiers.begin(), m.modifiers.end()), m.modifiers.end());
    if (!m.modifiers.empty() && (m.kind == act::MouseKind::move || m.kind == act::MouseKind::drag))
      return fail("modifiers work only with clicks and scroll");
  }
  if (const Json* why = member(args, "why"); why && why->is_string()) {
    std::string clipped = clip_one_line(why->get_ref<const std::string&>(), 80);
    if (!clipped.empty()) m.why = std::move(clipped);
  }
  return m;
}

Result<act::Screenshot> screenshot_args(const Json& args) {
  const Json* region = member(args, "region");
  if (!region || region->is_null()) return act::Screenshot{};
  constexpr std::string_view error = "region must be [x, y, width, height]";
  if (!region->is_array()) return fail(std::string(error));
  auto v = read_int_list(*region);
  if (v.size() != 4 || v[2] <= 0 || v[3] <= 0) return fail(std::string(error));
  return act::Screenshot{act::Region{v[0], v[1], v[2], v[3]}};
}

}  // namespace

std::string action_kind_name(const ComputerAction& action) {
  static constexpr std::array<std::string_view, 8> mouse_names = {
      "mouse_click", "mouse_double_click", "mouse_triple_click", "mouse_right_click",
      "mouse_middle_click", "mouse_move", "mouse_drag", "mouse_scroll"};
  static constexpr std::array<std::string_view, 12> names = {"status", "list_apps", "list_windows", "snapshot",
                                                             "click",  "set_value", "key",          "type",
                                                             "scroll", "open_app",  "open_url",     "screenshot"};
  if (const auto* m = std::get_if<act::Mouse>(&action)) return std::string(mouse_names[static_cast<std::size_t>(m->kind)]);
  return std::string(names[action.index()]);
}

bool is_read_action(const ComputerAction& action) {
  return std::holds_alternative<act::Status>(action) || std::holds_alternative<act::ListApps>(action) ||
         std::holds_alternative<act::ListWindows>(action) || std::holds_alternative<act::Snapshot>(action) ||
         std::holds_alternative<act::Screenshot>(action);
}

Result<std::string> read_string_arg(const Json& args, std::string_view name) {
  const Json* v = member(args, name);
  if (!v || !v->is_string()) return fail(fmt::format("{} must be a string", name));
  return v->get<std::string>();
}

Result<std::string> read_nonblank_arg(const Json& args, std::string_view name) {
  auto s = read_string_arg(args, name);
  if (!s) return s;
  if (text::trim(*s).empty()) return fail(fmt::format("{} must not be blank", name));
  return s;
}

Result<std::string> read_text_arg(const Json& args) {
  auto s = read_string_arg(args, "text");
  if (!s) return s;
  if (text::char_count(*s) > kTypedTextMax) return fail(fmt::format("{} is longer than {} characters", "text", kTypedTextMax));
  return s;
}

std::optional<std::string> read_optional_trimmed(const Json& args, std::string_view name) {
  const Json* v = member(args, name);
  if (!v || !v->is_string()) return std::nullopt;
  std::string t = trimmed(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<int32_t> read_int_list(const Json& list) {
  std::vector<int32_t> out;
  if (!list.is_array()) return out;
  for (const Json& e : list) {
    if (!e.is_number_integer()) continue;
    if (e.is_number_unsigned()) {
      if (e.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) out.push_back(static_cast<int32_t>(e.get<uint64_t>()));
      continue;
    }
    int64_t n = e.get<int64_t>();
    if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) out.push_back(static_cast<int32_t>(n));
  }
  return out;
}

namespace {
Result<std::optional<std::string>> short_text_of(const Json* v, std::string_view name) {
  if (!v || v->is_null()) return std::optional<std::string>();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    std::string t = trimmed(s);
    if (!t.empty() && text::char_count(s) <= kShortTextMax) return std::optional<std::string>(std::move(t));
  }
  return fail(fmt::format("{} must be a text of 1 to 200 characters", name));
}
}  // namespace

Result<std::optional<std::string>> read_short_text(const Json& args, std::string_view name) {
  return short_text_of(member(args, name), name);
}

Result<std::optional<std::string>> read_step_short_text(const Json* step, const Json& args, std::string_view name) {
  if (step && member(*step, name)) return short_text_of(member(*step, name), name);
  return read_short_text(args, name);
}

Result<ComputerAction> check_tool_args(std::string_view tool, const Json& args) {
  if (tool == "computer_status") return ComputerAction{act::Status{}};
  if (tool == "computer_list_apps") return ComputerAction{act::ListApps{}};
  if (tool == "computer_list_windows") return ComputerAction{act::ListWindows{read_optional_trimmed(args, "app")}};
  if (tool == "computer_snapshot") {
    act::Snapshot s{read_optional_trimmed(args, "app"), read_optional_trimmed(args, "window"),
                    read_optional_trimmed(args, "root"), true};
    if (const Json* i = member(args, "interactive_only"); i && i->is_boolean()) s.interactive_only = i->get<bool>();
    return ComputerAction{std::move(s)};
  }
  if (tool == "computer_click") {
    auto ref = read_nonblank_arg(args, "ref");
    if (!ref) return std::unexpected(ref.error());
    const Json* p = member(args, "physical");
    return ComputerAction{act::Click{std::move(*ref), p && p->is_boolean() && p->get<bool>()}};
  }
  if (tool == "computer_set_value") {
    auto ref = read_nonblank_arg(args, "ref");
    if (!ref) return std::unexpected(ref.error());
    auto text = read_text_arg(args);
    if (!text) return std::unexpected(text.error());
    return ComputerAction{act::SetValue{std::move(*ref), std::move(*text)}};
  }
  if (tool == "computer_key") {
    std::string_view name = "combo";
    if (!member(args, "combo")) {
      if (member(args, "keys")) name = "keys";
      else if (member(args, "key")) name = "key";
    }
    auto keys = read_nonblank_arg(args, name);
    if (!keys) return std::unexpected(keys.error());
    return ComputerAction{act::Key{std::move(*keys)}};
  }
  if (tool == "computer_type") {
    auto text = read_text_arg(args);
    if (!text) return std::unexpected(text.error());
    return ComputerAction{act::Type{std::move(*text)}};
  }
  if (tool == "computer_scroll") {
    auto s = scroll_args(args);
    if (!s) return std::unexpected(s.error());
    return ComputerAction{std::move(*s)};
  }
  if (tool == "computer_open") {
    auto app = read_optional_trimmed(args, "app");
    auto url = read_optional_trimmed(args, "url");
    if (url) return ComputerAction{act::OpenUrl{std::move(*url)}};
    if (app) return ComputerAction{act::OpenApp{std::move(*app)}};
    return fail("give app or url");
  }
  if (tool == "computer_screenshot") {
    auto s = screenshot_args(args);
    if (!s) return std::unexpected(s.error());
    return ComputerAction{*s};
  }
  if (tool == "computer_mouse") {
    auto m = mouse_args(args);
    if (!m) return std::unexpected(m.error());
    return ComputerAction{std::move(*m)};
  }
  return fail("unknown tool");
}

Result<TargetedArgs> check_target_arg(std::string_view tool, const Json& args, const Json* step) {
  auto target = read_step_short_text(step, args, "target");
  if (!target) return std::unexpected(target.error());
  if (!*target) return TargetedArgs{args, std::nullopt};
  if (tool != "computer_click" && tool != "computer_set_value" && tool != "computer_scroll")
    return fail("target works only with computer_click, computer_set_value or computer_scroll");
  if (const Json* ref = member(args, "ref"); ref && ref->is_string() && !text::trim(ref->get_ref<const std::string&>()).empty())
    return TargetedArgs{args, std::nullopt};
  Json copy = args;
  if (copy.is_object()) copy["ref"] = "0.target";
  return TargetedArgs{std::move(copy), std::move(*target)};
}

Result<ScreenWait> check_wait_args(const Json& args) {
  std::optional<uint64_t> ms;
  if (const Json* v = member(args, "ms"); v && !v->is_null()) {
    double d = v->is_number() ? v->get<double>() : -1.0;
    if (!v->is_number() || !std::isfinite(d) || d < 0.0 || d > static_cast<double>(kWaitMaxMs))
      return fail(fmt::format("ms must be a number from 0 to {}", kWaitMaxMs));
    ms = static_cast<uint64_t>(std::round(d));
  }
  auto app = read_short_text(args, "app");
  if (!app) return std::unexpected(app.error());
  auto until_text = read_short_text(args, "untilText");
  if (!until_text) return std::unexpected(until_text.error());
  auto until_window = read_short_text(args, "untilWindow");
  if (!until_window) return std::unexpected(until_window.error());
  if (!*until_text && !*until_window) {
    if (!ms) return fail(fmt::format("give ms (0 to {}), untilText or untilWindow", kWaitMaxMs));
    return ScreenWait{ScreenWait::Kind::pause, "", std::nullopt, *ms};
  }
  if (*until_text && *until_window) return fail("give untilText or untilWindow, not both");
  uint64_t timeout = ms ? std::max<uint64_t>(*ms, 100) : kWaitMaxMs;
  if (*until_text) return ScreenWait{ScreenWait::Kind::until_text, std::move(**until_text), std::move(*app), timeout};
  return ScreenWait{ScreenWait::Kind::until_window, std::move(**until_window), std::move(*app), timeout};
}

Result<SequenceStep> read_computer_request(const Json& step, std::size_t n, std::size_t count) {
  std::string tool;
  if (const Json* t = member(step, "tool"); t && t->is_string()) tool = trimmed(t->get_ref<const std::string&>());
  if (tool.starts_with(kToolPrefix)) tool.erase(0, kToolPrefix.size());
  if (std::find(kStepTools.begin(), kStepTools.end(), tool) == kStepTools.end())
    return fail(fmt::format("step {}: tool must be one of {}", n, fmt::join(kStepTools, ", ")));
  if ((tool == "computer_snapshot" || tool == "computer_screenshot") && n != count)
    return fail(fmt::format("step {}: {} may only be the last step (it shows the screen after the others)", n, tool));
  Json args = Json::object();
  if (const Json* a = member(step, "args"); a && a->is_object()) args = *a;
  for (const auto& [key, value] : step.items()) {
    if (key == "tool" || key == "args" || key == "optional" || key == "target" || key == "expect") continue;
    if (!args.contains(key)) args[key] = value;
  }
  auto wrap = [&](const std::string& error) {
    return fail(fmt::format("step {}: {} ({}; {})", n, error, tool, kStepHint));
  };
  SequenceStep out;
  out.tool = tool;
  auto expect = read_step_short_text(&step, args, "expect");
  if (!expect) return wrap(expect.error());
  out.expect = std::move(*expect);
  if (tool == "computer_wait") {
    auto wait = check_wait_args(args);
    if (!wait) return wrap(wait.error());
    out.request = std::move(*wait);
  } else {
    auto targeted = check_target_arg(tool, args, &step);
    if (!targeted) return wrap(targeted.error());
    auto action = check_tool_args(tool, targeted->args);
    if (!action) return wrap(action.error());
    out.target = std::move(targeted->target);
    out.request = std::move(*action);
  }
  const Json* optional = member(step, "optional");
  out.optional = optional && optional->is_boolean() && optional->get<bool>();
  return out;
}

Result<std::vector<SequenceStep>> check_sequence_steps(const Json& args) {
  const Json* steps = member(args, "steps");
  if (!steps || !steps->is_array()) return fail(fmt::format("steps must be a list; {}", kStepHint));
  if (steps->empty() || steps->size() > kMaxSteps) return fail(fmt::format("steps must have 1 to {} entries", kMaxSteps));
  std::vector<SequenceStep> out;
  for (std::size_t i = 0; i < steps->size(); ++i) {
    auto step = read_computer_request((*steps)[i], i + 1, steps->size());
    if (!step) return std::unexpected(step.error());
    out.push_back(std::move(*step));
  }
  return out;
}

}  // namespace pellakin::computer
