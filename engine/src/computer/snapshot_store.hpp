#pragma once
// The snapshots whose refs an agent may still use, the way back from a ref to its element, and
// the snapshot text the agent reads. A new explicit snapshot ends the older refs; the engine's
// own (internal) snapshots keep the agent's last one valid while they follow each other.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/result.hpp"
#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::computer {

// One line of screen text, at most `n` characters, with "<" and ">" made "‹" and "›" so that it
// can never close the untrusted-content wrapper.
std::string screen_text_clip(std::string_view text, std::size_t n);
// "<" and ">" made "‹" and "›".
std::string replace_angle_brackets(std::string_view text);
// "<screen-content untrusted>\n{}\n</screen-content>".
std::string wrap_screen_content(std::string_view text);

// Equal elements give equal fingerprints.
uint64_t snapshot_fingerprint(const std::vector<SnapshotNode>& nodes);

// The new snapshot's id (1 for an agent's first).
uint64_t store_snapshot(core::Core& core, std::string_view agent_id, const Snapshot& snapshot, bool internal);
// The stored app and a copy of the element; "stale ref, snapshot again" or "unknown ref,
// snapshot again".
Result<std::pair<std::string, SnapshotNode>> resolve_element_ref(core::Core& core, std::string_view agent_id,
                                                                 uint64_t snapshot_id, std::string_view element_ref);
// An agent's ref text ("3.e5", also "s3.e5" or "+3.e5") split into snapshot id and element ref;
// any other form is "stale ref, snapshot again".
Result<std::pair<uint64_t, std::string>> split_element_ref(std::string_view ref);

// The element an agent's ref text names, as `resolve_element_ref`.
Result<std::pair<std::string, SnapshotNode>> resolve_ref_text(core::Core& core, std::string_view agent_id,
                                                              std::string_view ref);

std::string render_snapshot(uint64_t id, const Snapshot& snapshot);

}  // namespace pellakin::computer
