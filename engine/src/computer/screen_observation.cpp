#include "engine/src/computer/screen_observation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/text/utf8.hpp"
#include "engine/src/computer/off_limits.hpp"
#include "engine/src/computer/snapshot_store.hpp"

namespace pellakin::computer {
namespace {
constexpr std::size_t kObservedChars = 555;
}

std::vector<std::string> element_lines(const std::vector<SnapshotNode>& nodes) {
  std::vector<std::string> lines;
  lines.reserve(nodes.size());
  for (const auto& n : nodes) {
    std::string line = fmt::format("{} \"{}\"", n.role, screen_text_clip(n.name, 40));
    if (is_secure_field(n)) line += " value=<hidden>";
    else if (n.value && !n.value->empty()) line += fmt::format(" value=\"{}\"", screen_text_clip(*n.value, 40));
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string observation_text(const std::optional<FrontWindow>& front, const std::optional<Snapshot>& before,
                             const std::optional<Snapshot>& after) {
  std::string t;
  if (front && !front->app_name.empty())
    t = fmt::format("now in front: {} - \"{}\"", screen_text_clip(front->app_name, 60), screen_text_clip(front->title, 80));
  if (before && after) {
    const auto b = element_lines(before->nodes);
    const auto a = element_lines(after->nodes);
    std::map<std::string, int> in_b, in_a;
    for (const auto& l : b) in_b[l] += 1;
    for (const auto& l : a) in_a[l] += 1;
    std::vector<const std::string*> changed;
    for (const auto& l : a)
      if (!in_b.contains(l)) changed.push_back(&l);
    const auto gone = std::count_if(b.begin(), b.end(), [&](const std::string& l) { return !in_a.contains(l); });
    if (!t.empty()) t += "; ";
    t += fmt::format("{} new or changed, {} gone", changed.size(), gone);
    for (std::size_t i = 0; i < changed.size(); ++i) {
      const std::string piece = (i == 0 ? ": " : ", ") + *changed[i];
      if (text::char_count(t) + text::char_count(piece) >= kObservedChars) {
        t += "\u2026";
        break;
      }
      t += piece;
    }
  }
  if (t.empty()) return t;
  return wrap_screen_content(text::copy_n_chars(t, kObservedChars));
}

}  // namespace pellakin::computer
