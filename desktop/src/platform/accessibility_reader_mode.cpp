#include "desktop/src/platform/accessibility_reader_mode.hpp"

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "desktop/src/platform/accessibility_reader_wire.hpp"
#include "desktop/src/platform/atspi_ax_tree.hpp"
#include "desktop/src/platform/atspi_browser_tab.hpp"

namespace pellakin::desktop::platform {
namespace {


// The tree and the elements handed out to the program, by number, until it lets them go.
class ReaderSession {
 public:
  Json answer(const Json& request) {
    if (const auto drops = request.find("drop"); drops != request.end() && drops->is_array())
      for (const auto& id : *drops)
        if (const auto n = json::as_int64(id)) nodes_.erase(*n);
    const std::string op = wire_text(request, "op");
    if (op == "trusted") return {{"ok", tree_->trusted()}};
    if (op == "focused") return focused();
    if (op == "element_at") return element_at(request);
    if (op == "front_tab") return front_tab(request);
    if (op == "drop") return Json::object();
    AxNode* node = nullptr;
    if (const auto id = wire_element(request, "node")) {
      const auto at = nodes_.find(*id);
      if (at != nodes_.end()) node = at->second.get();
    }
    if (!node) return {{"error", "no such element"}};
    if (op == "role") return {{"text", node->role()}};
    if (op == "subrole") return {{"text", node->subrole()}};
    if (op == "title") return {{"text", node->title()}};
    if (op == "description") return {{"text", node->description()}};
    if (op == "frame") return {{"frame", frame_to_wire(node->frame())}};
    if (op == "characters") {
      const auto count = node->character_count();
      return {{"count", count ? Json(*count) : Json(nullptr)}};
    }
    if (op == "children") {
      Json ids = Json::array();
      for (auto& child : node->children()) ids.push_back(keep(std::move(child)));
      return {{"elements", std::move(ids)}};
    }
    if (op == "parent") return {{"element", keep(node->parent())}};
    return {{"error", "unknown request"}};
  }

 private:
  Json keep(std::unique_ptr<AxNode> node) {
    if (!node) return nullptr;
    const int64_t id = next_++;
    nodes_.emplace(id, std::move(node));
    return id;
  }

  // A reader started again after the last one stopped answering connects at its first look.
  Json focused() {
    if (!tree_->trusted()) return {{"focus", nullptr}};
    auto focus = tree_->focused();
    if (!focus) return {{"focus", nullptr}};
    return {{"focus",
             {{"owner", owner_to_wire(focus->owner)},
              {"window", keep(std::move(focus->window))},
              {"frame", frame_to_wire(focus->window_frame)}}}};
  }

  Json element_at(const Json& request) {
    const auto x = request.find("x"), y = request.find("y");
    if (x == request.end() || y == request.end() || !x->is_number() || !y->is_number()) return {{"hit", nullptr}};
    if (!tree_->trusted()) return {{"hit", nullptr}};
    auto hit = tree_->element_at(x->get<double>(), y->get<double>());
    if (!hit) return {{"hit", nullptr}};
    return {{"hit", {{"owner", owner_to_wire(hit->owner)}, {"element", keep(std::move(hit->element))}}}};
  }

  static Json front_tab(const Json& request) {
    int limit_ms = 0;
    if (const auto limit = request.find("limitMs"); limit != request.end())
      if (const auto n = json::as_int64(*limit); n && *n > 0) limit_ms = static_cast<int>(std::min<int64_t>(*n, 60'000));
    return tab_reading_to_wire(atspi_read_front_tab(front_window_from_wire(request.value("front", Json())), limit_ms));
  }

  std::unique_ptr<AxTree> tree_ = make_atspi_ax_tree();
  std::unordered_map<int64_t, std::unique_ptr<AxNode>> nodes_;
  int64_t next_ = 1;
};

}  // namespace

int run_accessibility_reader(std::istream& in, std::ostream& out) {
  ReaderSession session;
  for (std::string line; std::getline(in, line);) {
    const auto request = json::parse(line);
    const Json reply = request && request->is_object() ? session.answer(*request) : Json{{"error", "unreadable request"}};
    out << json::write(reply) << '\n' << std::flush;
    if (!out) return 1;
  }
  return 0;
}

int run_accessibility_reader_mode() {
  std::ios::sync_with_stdio(false);
  return run_accessibility_reader(std::cin, std::cout);
}

}  // namespace pellakin::desktop::platform
