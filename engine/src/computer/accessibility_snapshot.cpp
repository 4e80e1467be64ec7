#include "engine/src/computer/accessibility_snapshot.hpp"

#include <array>

#include "base/text/utf8.hpp"
#include "engine/src/computer/clip_one_line.hpp"
#include "engine/src/computer/desktop_readers.hpp"
#include "engine/src/computer/helper_request.hpp"
#include "engine/src/computer/real_computer.hpp"

namespace pellakin::computer {
namespace {

constexpr std::array<std::string_view, 5> kTextEntryRoles = {"textarea", "textfield", "searchfield", "combobox",
                                                             "textview"};

bool is_helper_window_id(std::string_view text) {
  if (text.size() < 3 || !text.starts_with("w-")) return false;
  for (char c : text.substr(2)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string text_or_empty(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void collect_snapshot_nodes(const Json& element, std::size_t depth, bool interactive_only, Snapshot& out) {
  if (depth > kSnapshotMaxDepth || out.nodes.size() >= kSnapshotMaxNodes) {
    out.truncated = true;
    return;
  }
  if (!element.is_object()) return;
  if (auto s = element.find("subtree_truncated"); s != element.end() && s->is_boolean() && s->get<bool>()) {
    out.truncated = true;
  }
  if (auto ref = element.find("ref_id"); ref != element.end() && ref->is_string() &&
                                         is_valid_ref_id(ref->get_ref<const std::string&>())) {
    SnapshotNode node = snapshot_node_from_json(element, ref->get<std::string>(), false);
    const bool interactive_role = node.interactive;
    node.interactive = interactive_only || interactive_role;
    if (!node.name.empty() || node.value || node.placeholder || interactive_role) out.nodes.push_back(std::move(node));
  }
  if (auto children = element.find("children"); children != element.end() && children->is_array()) {
    for (const auto& child : *children) collect_snapshot_nodes(child, depth + 1, interactive_only, out);
  }
}

bool is_text_entry_role(std::string_view role) {
  return std::find(kTextEntryRoles.begin(), kTextEntryRoles.end(), role) != kTextEntryRoles.end();
}

}  // namespace

Status check_ref(std::string_view ref) {
  if (!is_valid_ref_id(ref)) return fail("unknown ref, snapshot again");
  return {};
}

Snapshot read_snapshot_reply(const Json& data, bool interactive_only) {
  Snapshot out;
  if (!data.is_object()) return out;
  auto complete = data.find("complete");
  auto truncated = data.find("truncated");
  out.truncated = (complete != data.end() && complete->is_boolean() && !complete->get<bool>()) ||
                  (truncated != data.end() && truncated->is_boolean() && truncated->get<bool>());
  if (auto tree = data.find("tree"); tree != data.end()) collect_snapshot_nodes(*tree, 0, interactive_only, out);
  if (auto app = data.find("app"); app != data.end()) {
    if (app->is_string()) out.app = app->get<std::string>();
    else if (app->is_object()) out.app = text_or_empty(*app, "name");
  }
  if (auto window = data.find("window"); window != data.end() && window->is_object()) {
    out.window = window->contains("title") && (*window)["title"].is_string() ? text_or_empty(*window, "title")
                                                                              : text_or_empty(*window, "name");
  }
  return out;
}

Result<Snapshot> helper_snapshot(RealComputer& computer, const SnapshotRequest& request) {
  std::vector<std::string> args{"snapshot", "--compact", "--include-bounds"};
  if (request.interactive_only) args.push_back("-i");
  std::optional<std::string> app;
  if (request.app) {
    auto name = check_name(*request.app, 200);
    if (!name) return std::unexpected(name.error());
    app = *name;
    args.push_back("--app=" + *name);
  }
  // A blank window text names no window (else every title would contain it).
  if (request.window && !text::trim(*request.window).empty()) {
    std::string window(text::trim(*request.window));
    if (is_helper_window_id(window)) {
      args.push_back("--window-id=" + window);
    } else {
      const std::string wanted = text::to_lower(window);
      auto windows = helper_list_windows(computer, request.app);
      if (!windows) return std::unexpected(windows.error());
      auto it = std::find_if(windows->begin(), windows->end(), [&](const HelperWindow& w) {
        return text::to_lower(w.title).find(wanted) != std::string::npos;
      });
      if (it == windows->end()) return failf("window not found: {}", clip_one_line(window, 80));
      args.push_back("--window-id=" + it->id);
    }
  }
  if (request.root) {
    if (auto ok = check_ref(*request.root); !ok) return std::unexpected(ok.error());
    args.push_back("--root=" + *request.root);
  }
  auto data = helper_call_args(computer, std::move(args), std::nullopt);
  if (!data) return std::unexpected(data.error());
  return read_snapshot_reply(*data, request.interactive_only);
}

std::optional<SnapshotNode> pick_focused_element(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  Json candidates = Json::array();
  if (auto matches = data.find("matches"); matches != data.end() && matches->is_array() && !matches->empty()) {
    candidates = *matches;
  } else if (auto match = data.find("match"); match != data.end()) {
    candidates.push_back(*match);
  } else if (auto element = data.find("element"); element != data.end()) {
    candidates.push_back(*element);
  }
  std::vector<SnapshotNode> nodes;
  for (const auto& item : candidates) {
    Json one = Json::array({item});
    if (auto node = first_node_with_ref(one)) nodes.push_back(std::move(*node));
  }
  for (const auto& node : nodes) {
    if (is_secure_field(node)) return node;
  }
  for (const auto& node : nodes) {
    if (is_text_entry_role(node.role)) return node;
  }
  if (!nodes.empty()) return nodes.front();
  return std::nullopt;
}

Result<std::optional<SnapshotNode>> focused_element(RealComputer& computer, const std::optional<platform::FrontApp>& front) {
  const auto& system = computer.setup().system;
  const pid_t own = system ? system->own_pid() : ::getpid();
  if (front && front->pid != own) {
    std::optional<std::string> last_failure;
    std::vector<std::string> names{front->name};
    if (front->bundle_id) names.push_back(*front->bundle_id);
    for (const auto& candidate : names) {
      auto name = name_or_none(candidate);
      if (!name) continue;
      auto data = helper_call_args(computer, {"find", "--app=" + *name, "--state", "focused=true", "--limit=10"}, std::nullopt);
      if (data) return pick_focused_element(*data);
      last_failure = data.error();
    }
    return fail(last_failure.value_or("cannot tell which app is in front"));
  }
  auto data = helper_call_args(computer, {"find", "--state", "focused=true", "--limit=10"}, std::nullopt);
  if (!data) return std::unexpected(data.error());
  return pick_focused_element(*data);
}

Result<std::optional<SnapshotNode>> focused_element_of_front(RealComputer& computer) {
  return focused_element(computer, read_front_app(computer));
}


}  // namespace pellakin::computer
