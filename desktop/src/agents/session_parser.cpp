#include "desktop/src/agents/session_parser.hpp"

#include <fmt/format.h>

#include "base/text/iso_timestamp.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/agents/session_records.hpp"

namespace pellakin::desktop::agents {
namespace {

constexpr uint8_t kKindAssistant = 0;
constexpr uint8_t kKindPrompt = 1;
constexpr uint8_t kKindActivity = 2;
constexpr std::size_t kKeptBadLines = 20;

bool has_marker(std::string_view line, SessionSource source) {
  if (source == SessionSource::claude)
    return line.find("\"user\"") != std::string_view::npos || line.find("\"assistant\"") != std::string_view::npos;
  for (std::string_view m : {"\"session_meta\"", "\"turn_context\"", "\"response_item\"", "\"event_msg\""})
    if (line.find(m) != std::string_view::npos) return true;
  return false;
}

void set_if(std::optional<std::string>& field, const std::optional<std::string>& value) {
  if (value) field = value;
}

struct CacheSplit {
  int64_t w5m = 0, w1h = 0;
};
CacheSplit cache_split(const std::optional<CacheCreation>& cc, int64_t creation_tokens) {
  if (cc && (cc->ephemeral_5m_input_tokens || cc->ephemeral_1h_input_tokens))
    return {cc->ephemeral_5m_input_tokens.value_or(0), cc->ephemeral_1h_input_tokens.value_or(0)};
  return {creation_tokens, 0};
}

bool all_zero(const AgentUsageRecord& r) {
  return r.input == 0 && r.output == 0 && r.cache_w5m == 0 && r.cache_w1h == 0 && r.cache_read == 0;
}

std::optional<ParsedLine> interpret_claude(const ClaudeLine& l, bool main_file, SessionState& state) {
  set_if(state.session_id, l.session_id);
  set_if(state.entrypoint, l.entrypoint);
  set_if(state.version, l.version);
  if (l.is_sidechain == true) state.is_sidechain = true;
  if (l.type != "user" && l.type != "assistant") return std::nullopt;
  if (!l.timestamp) return std::nullopt;
  auto at = text::parse_timestamp_ms(*l.timestamp);
  if (!at) return std::nullopt;
  set_if(state.cwd, l.cwd);
  set_if(state.git_branch, l.git_branch);
  ParsedLine out{AgentEvent{state.cwd, state.git_branch, *at, kKindActivity}, {}};
  if (l.type == "assistant") {
    out.event.kind = kKindAssistant;
  } else if (main_file && l.is_sidechain != true && l.is_meta != true && l.message && l.message->content) {
    const auto& c = *l.message->content;
    // A null content reads as an empty part list, which holds no text.
    if (c.state == ClaudeContent::State::plain || (c.has_text && !c.has_tool_result)) out.event.kind = kKindPrompt;
  }
  if (l.type == "assistant" && l.message && l.message->usage && l.message->id) {
    const auto& u = *l.message->usage;
    const std::string base = fmt::format("{}|{}", *l.message->id, l.request_id.value_or(""));
    auto main_split = cache_split(u.cache_creation, u.cache_creation_input_tokens);
    AgentUsageRecord row{base, l.message->model, out.event.cwd, u.speed, u.service_tier, u.inference_geo, *at,
                         u.input_tokens, u.output_tokens, main_split.w5m, main_split.w1h, u.cache_read_input_tokens};
    if (!all_zero(row)) out.usage.push_back(std::move(row));
    for (const auto& it : u.iterations) {
      if (it.type != "advisor_message") continue;
      auto split = cache_split(it.cache_creation, it.cache_creation_input_tokens);
      AgentUsageRecord adv{fmt::format("{}#adv{}", base, it.position), it.model, out.event.cwd, u.speed, u.service_tier,
                           u.inference_geo, *at, it.input_tokens, it.output_tokens, split.w5m, split.w1h,
                           it.cache_read_input_tokens};
      if (!all_zero(adv)) out.usage.push_back(std::move(adv));
    }
  }
  return out;
}

std::optional<ParsedLine> interpret_codex(const CodexLine& l, SessionState& state) {
  const auto* p = l.payload ? &*l.payload : nullptr;
  if (p && l.type == "session_meta") {
    if (p->id) state.session_id = p->id;
    else set_if(state.session_id, p->session_id);
    set_if(state.cwd, p->cwd);
    set_if(state.entrypoint, p->originator);
    set_if(state.version, p->cli_version);
  } else if (p && l.type == "turn_context") {
    set_if(state.cwd, p->cwd);
    set_if(state.model, p->model);
  }
  if (!l.timestamp) return std::nullopt;
  auto at = text::parse_timestamp_ms(*l.timestamp);
  if (!at) return std::nullopt;
  ParsedLine out{AgentEvent{state.cwd, std::nullopt, *at, kKindActivity}, {}};
  if (!p) return out;
  if (l.type == "response_item" && p->type == "message") {
    if (p->role == "assistant") {
      out.event.kind = kKindAssistant;
    } else if (p->role == "user" && !state.user_message_seen && p->content && p->content->input_text_parts > 0 &&
               !p->content->input_text_tagged) {
      out.event.kind = kKindPrompt;
    }
  } else if (l.type == "event_msg" && p->type == "user_message") {
    state.user_message_seen = true;
    out.event.kind = kKindPrompt;
  } else if (l.type == "event_msg" && p->type == "token_count" && p->info && p->info->last_token_usage &&
             p->info->total_token_usage && p->info->total_token_usage->total_tokens) {
    const auto& last = *p->info->last_token_usage;
    AgentUsageRecord row;
    row.msg_key = fmt::format("{}#{}", state.name, *p->info->total_token_usage->total_tokens);
    row.model = state.model;
    row.cwd = state.cwd;
    row.ts_ms = *at;
    row.input = std::max<int64_t>(0, last.input_tokens - last.cached_input_tokens - last.cache_write_input_tokens);
    row.output = last.output_tokens;
    row.cache_w5m = last.cache_write_input_tokens;
    row.cache_read = last.cached_input_tokens;
    if (!all_zero(row)) out.usage.push_back(std::move(row));
  }
  return out;
}

template <class Line>
void count_unknown_keys(const Line& l, IngestCounters& counters) {
  for (const auto& k : l.unknown_keys) ++counters.unknown_keys[k];
}

void count_bad_line(IngestCounters& counters, uint64_t line_number) {
  ++counters.bad_lines;
  if (counters.bad_line_numbers.size() < kKeptBadLines) counters.bad_line_numbers.push_back(line_number);
}

}  // namespace

std::optional<ParsedLine> agent_session_parser(std::string_view line, SessionSource source, bool main_file,
                                               SessionState& state, IngestCounters& counters, uint64_t line_number) {
  ++counters.lines_seen;
  if (!has_marker(line, source)) {
    ++counters.lines_skipped;
    return std::nullopt;
  }
  if (source == SessionSource::claude) {
    auto parsed = parse_claude_line(line);
    if (!parsed) {
      count_bad_line(counters, line_number);
      return std::nullopt;
    }
    count_unknown_keys(*parsed, counters);
    return interpret_claude(*parsed, main_file, state);
  }
  auto parsed = parse_codex_line(line);
  if (!parsed) {
    count_bad_line(counters, line_number);
    return std::nullopt;
  }
  count_unknown_keys(*parsed, counters);
  return interpret_codex(*parsed, state);
}

std::string file_stem_text(std::string_view path) {
  const auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) return {};
  if (name != "..") {
    const auto dot = name.find_last_of('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  }
  return text::lossy_utf8(name);
}

}  // namespace pellakin::desktop::agents
