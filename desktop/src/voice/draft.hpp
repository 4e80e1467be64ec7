#pragma once
// The transcribed voice note that waits for the user's review, and its file voice_draft.json in
// the data folder (kept across restarts).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::desktop::voice {

struct Draft {
  std::string text;
  std::optional<std::string> language;
  std::string engine;
  float duration_s = 0;
  uint64_t elapsed_ms = 0;
  std::optional<std::string> recording_id;
};

// Its six keys in declared order; "language" and "recording_id" null when absent, "duration_s"
// as the float's shortest text (null when not finite).
Json draft_json(const Draft& draft);
// The draft in <data>/voice_draft.json, none when missing or unreadable: "text", "engine",
// "duration_s", "elapsed_ms" required; unknown keys skipped; none on any fault.
std::optional<Draft> load_voice_draft(const std::filesystem::path& data_dir);
// Writes the file for a draft (durably), removes it for none (errors ignored).
Status write_voice_draft(const std::filesystem::path& data_dir, const std::optional<Draft>& draft);

}  // namespace pellakin::desktop::voice
