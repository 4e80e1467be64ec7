#include "engine/src/computer/snapshot_store.hpp"

#include <fmt/format.h>

#include "base/crypto/siphash.hpp"
#include "base/text/utf8.hpp"
#include "base/text/whole_integer.hpp"
#include "engine/src/computer/clip_one_line.hpp"
#include "engine/src/computer/off_limits.hpp"
#include "engine/src/computer/tool_states.hpp"

namespace pellakin::computer {
namespace {

constexpr std::size_t kSnapshotTextBudget = 10000;
constexpr std::string_view kStaleRef = "stale ref, snapshot again";

std::string quoted(std::string_view text, std::size_t n) { return fmt::format("\"{}\"", screen_text_clip(text, n)); }

}  // namespace

std::string screen_text_clip(std::string_view text, std::size_t n) { return replace_angle_brackets(clip_one_line(text, n)); }

std::string replace_angle_brackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') out += "‹";
    else if (c == '>') out += "›";
    else out += c;
  }
  return out;
}

std::string wrap_screen_content(std::string_view text) {
  return fmt::format("<screen-content untrusted>\n{}\n</screen-content>", text);
}

uint64_t snapshot_fingerprint(const std::vector<SnapshotNode>& nodes) {
  crypto::SipHasher<1, 3> h;
  for (const auto& n : nodes) {
    h.write_str(n.short_id);
    h.write_str(n.role);
    h.write_str(n.name);
    if (n.value) h.write_str(*n.value);
    h.write_u8(static_cast<uint8_t>((n.interactive ? 1 : 0) | (n.enabled ? 2 : 0) | (n.secure ? 4 : 0) |
                                    (n.value ? 8 : 0)));
  }
  return h.finish();
}

uint64_t store_snapshot(core::Core& core, std::string_view agent_id, const Snapshot& snapshot, bool internal) {
  const uint64_t fingerprint = snapshot_fingerprint(snapshot.nodes);
  return with_agent_state(core, agent_id, [&](AgentComputerState& s) {
    const uint64_t id = ++s.snapshot_counter;
    if (fingerprint != s.screen_fingerprint) {
      s.screen_fingerprint = fingerprint;
      s.screen_changes += 1;
    }
    StoredSnapshot previous = std::exchange(s.current, StoredSnapshot{snapshot.app, snapshot.nodes, id});
    if (!internal) s.kept.reset();
    else if (!s.last_was_internal) s.kept = std::move(previous);
    s.last_was_internal = internal;
    return id;
  });
}

Result<std::pair<std::string, SnapshotNode>> resolve_element_ref(core::Core& core, std::string_view agent_id,
                                                                 uint64_t snapshot_id, std::string_view element_ref) {
  return with_agent_state(core, agent_id, [&](AgentComputerState& s) -> Result<std::pair<std::string, SnapshotNode>> {
    const StoredSnapshot* chosen = nullptr;
    if (s.current.id == snapshot_id && snapshot_id != 0) chosen = &s.current;
    else if (s.kept && s.kept->id == snapshot_id) chosen = &*s.kept;
    if (!chosen) return fail(std::string(kStaleRef));
    for (const auto& node : chosen->nodes)
      if (node.short_id == element_ref) return std::make_pair(chosen->app, node);
    return fail("unknown ref, snapshot again");
  });
}

Result<std::pair<uint64_t, std::string>> split_element_ref(std::string_view ref) {
  ref = text::trim(ref);
  auto dot = ref.find('.');
  if (dot == std::string_view::npos) return fail(std::string(kStaleRef));
  std::string_view number = ref.substr(0, dot);
  if (number.starts_with('s')) number.remove_prefix(1);
  auto id = text::parse_integer<uint64_t>(number);
  std::string_view element = ref.substr(dot + 1);
  if (!id || element.empty()) return fail(std::string(kStaleRef));
  return std::make_pair(*id, std::string(element));
}

std::string render_snapshot(uint64_t id, const Snapshot& snapshot) {
  std::string out = fmt::format("snapshot {}: {} - {}", id, screen_text_clip(snapshot.app, 60), screen_text_clip(snapshot.window, 80));
  std::size_t left_out = 0;
  for (const auto& node : snapshot.nodes) {
    if (left_out > 0) {
      ++left_out;
      continue;
    }
    std::string line = fmt::format("\n[{}.{}] {} {}", id, node.short_id, node.role, quoted(node.name, 80));
    if (is_secure_field(node)) line += " value=<hidden>";
    else if (node.value && !node.value->empty()) line += " value=" + quoted(*node.value, 60);
    if (node.placeholder && !node.placeholder->empty()) line += " hint=" + quoted(*node.placeholder, 40);
    if (!node.enabled) line += " (disabled)";
    if (out.size() + line.size() > kSnapshotTextBudget) {
      left_out = 1;
      continue;
    }
    out += line;
  }
  if (left_out > 0)
    out += fmt::format("\n[truncated: {} more elements ... pass root=<ref of a window or group above> or an app to drill into one area]", left_out);
  else if (snapshot.truncated)
    out += "\n[partial: the app has more elements than were read; pass root=<ref of a group above> to drill into one area]";
  return wrap_screen_content(out);
}

Result<std::pair<std::string, SnapshotNode>> resolve_ref_text(core::Core& core, std::string_view agent_id,
                                                              std::string_view ref) {
  auto split = split_element_ref(ref);
  if (!split) return std::unexpected(split.error());
  return resolve_element_ref(core, agent_id, split->first, split->second);
}

}  // namespace pellakin::computer
