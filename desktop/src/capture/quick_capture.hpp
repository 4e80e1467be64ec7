#pragma once
// Quick capture: one typed line read as a task, note, contact or link ("Call them @office !fri"),
// and the service request it becomes.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "desktop/src/capture/project_mention.hpp"

namespace pellakin::desktop::capture {

enum class ItemKind { task, note, contact, link, voice, recording };
std::string_view item_kind_word(ItemKind kind);

// "task", "note", "contact" or "link", trimmed and compared without ASCII case; anything else none.
std::optional<ItemKind> read_item_kind(std::string_view word);

struct ParsedCapture {
  ItemKind kind = ItemKind::task;
  std::string title;
  std::vector<std::string> tags;
  std::vector<std::string> warnings;
  std::optional<ProjectPair> project;
  std::optional<std::string> due;  // YYYY-MM-DD
};

// Never fails: what cannot be read as project, tag or due date stays in the title.
ParsedCapture parse_quick_capture(std::string_view text, ItemKind hint, const std::vector<ProjectPair>& projects,
                                  std::chrono::year_month_day today);

bool looks_like_email(std::string_view text);

// {"method":"POST","path":...,"body":{...}}, or the sentence the capture is refused with.
Result<Json> build_capture_request(const ParsedCapture& parsed, const std::optional<std::string>& default_project_id);

// The preview of the capture window: how the text reads, where it goes and why it would fail.
Json capture_preview_json(std::string_view text, const std::optional<std::string>& kind_argument,
                          const std::vector<ProjectPair>& projects, const std::optional<std::string>& default_project_id,
                          std::chrono::year_month_day today);

}  // namespace pellakin::desktop::capture
