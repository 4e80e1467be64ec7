#include "engine/src/turn/stream/line_record.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/pipeline/text_cut.hpp"
#include "engine/src/turn/claude/claude_stream.hpp"
#include "engine/src/turn/codex/codex_stream.hpp"
#include "engine/src/turn/stream/json_view.hpp"

namespace pellakin::turn {
namespace view {
namespace {

// The strict reader refuses a member name given twice in one object; simdjson keeps both, so
// the parsed value is walked once more. Objects of agent lines are small: a pairwise check
// below 16 members, a sort above.
bool has_duplicate_members(element v) {
  if (v.type() == element_type::ARRAY) {
    array items = v.get_array().value_unsafe();
    for (element child : items) {
      if (has_duplicate_members(child)) return true;
    }
    return false;
  }
  if (v.type() != element_type::OBJECT) return false;
  std::array<std::string_view, 16> few;
  std::vector<std::string_view> many;
  std::size_t n = 0;
  object members = v.get_object().value_unsafe();
  for (auto field : members) {
    if (has_duplicate_members(field.value)) return true;
    if (n < few.size()) {
      few[n] = field.key;
    } else {
      if (many.empty()) many.assign(few.begin(), few.end());
      many.push_back(field.key);
    }
    ++n;
  }
  if (many.empty()) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (few[i] == few[j]) return true;
      }
    }
    return false;
  }
  std::sort(many.begin(), many.end());
  return std::adjacent_find(many.begin(), many.end()) != many.end();
}

std::optional<element> parse_padded(simdjson::dom::parser& parser, std::string& buffer, std::string_view text) {
  buffer.resize(text.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(buffer.data(), text.data(), text.size());
  std::memset(buffer.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  element root;
  auto error = parser.parse(buffer.data(), text.size(), false).get(root);
  if (error == simdjson::NUMBER_ERROR) {
    // simdjson refuses integers beyond 64 bits, which the engine's JSON reader takes as floating
    // point numbers; such a rare line is read by that reader and handed over in its written form.
    auto strict = json::parse(text);
    if (!strict) return std::nullopt;
    std::string rewritten = json::write(*strict);
    buffer.resize(rewritten.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(buffer.data(), rewritten.data(), rewritten.size());
    std::memset(buffer.data() + rewritten.size(), 0, simdjson::SIMDJSON_PADDING);
    error = parser.parse(buffer.data(), rewritten.size(), false).get(root);
  }
  if (error) return std::nullopt;
  if (has_duplicate_members(root)) return std::nullopt;
  return root;
}

}  // namespace

std::optional<element> parse_line(LineParser& scratch, std::string_view line) {
  return parse_padded(scratch.parser, scratch.buffer, line);
}

std::vector<std::pair<std::string_view, element>> sorted_members(object o) {
  std::vector<std::pair<std::string_view, element>> out;
  for (auto field : o) out.emplace_back(field.key, field.value);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace view

namespace {

// A parser keeps buffers the size of the largest line it read; lines above this size get a
// parser of their own, so a rare huge tool result does not stay in memory on every thread.
constexpr std::size_t kept_line_capacity = 1 << 20;

ParsedLine read_line(view::LineParser& scratch, bool is_codex, std::string_view line) {
  auto value = view::parse_line(scratch, line);
  if (!value) return {};
  return is_codex ? parse_codex_event(*value) : parse_claude_stream(*value);
}

}  // namespace

ParsedLine parse_cli_line(bool is_codex, std::string_view line) {
  if (line.size() > kept_line_capacity) {
    view::LineParser once;
    return read_line(once, is_codex, line);
  }
  thread_local view::LineParser scratch;
  return read_line(scratch, is_codex, line);
}

std::string first_nonempty_line(std::string_view text) {
  return std::string(text::first_chars(pipeline::first_nonblank_line(text), 200));
}

run::Step make_tool_step(std::string_view text, std::string_view status) {
  std::size_t colon = text.find(':');
  std::string_view head = text::trim(colon == std::string_view::npos ? text : text.substr(0, colon));
  std::string lower = text::ascii_lower(head);
  run::Step step;
  step.name = text::copy_n_chars(head, 120);
  if (lower.find("memory_") != std::string::npos) step.kind = "memory";
  else if (head == "Skill") step.kind = "skill";
  else if (lower == "memory") step.kind = "memory";
  else step.kind = "tool";
  step.status = std::string(status);
  return step;
}

std::string cap_tool_text(std::string_view text) { return std::string(text::truncate_bytes(text, 8192)); }

}  // namespace pellakin::turn
