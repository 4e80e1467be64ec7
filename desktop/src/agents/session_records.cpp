#include "desktop/src/agents/session_records.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace pellakin::desktop::agents {
namespace {

const std::unordered_set<std::string_view>& claude_known_keys() {
  static const std::unordered_set<std::string_view> keys = [] {
    std::unordered_set<std::string_view> set(128);
    for (std::string_view k :
         {"type", "sessionId", "timestamp", "version", "uuid", "userType", "parentUuid", "isSidechain", "gitBranch",
          "entrypoint", "cwd", "attachment", "message", "requestId", "perTurnEffort", "effort", "apiBlockIndex",
          "advisorModel", "rendered", "serverClassifierRequest", "promptId", "wireToolInputs",
          "sourceToolAssistantUUID", "toolUseResult", "agentId", "attributionMcpTool", "attributionMcpServer",
          "leafUuid", "lastPrompt", "atis", "slug", "operation", "customTitle", "agentName", "mcpMeta", "messageId",
          "serverClassifierContext", "turnOrigin", "snapshot", "promptSource", "permissionMode", "isSnapshotUpdate",
          "attributionAgent", "toolUseID", "subtype", "stopReason", "preventedContinuation", "origin", "level",
          "hookInfos", "hookErrors", "hookCount", "hookAdditionalContext", "hasOutput", "attributionSkill",
          "trackingPath", "snapshotMessageId", "content", "backup", "toolDenialKind", "turnCompanion",
          "totalToolDuration", "totalLinesRemoved", "totalLinesAdded", "totalDuration", "totalCostUSD",
          "totalAPIDurationWithoutRetries", "totalAPIDuration", "startTime", "sourceToolUseID", "modelUsage",
          "isMeta", "hasUnknownModelCost", "isCompactSummary", "isVisibleInTranscriptOnly", "isApiErrorMessage",
          "summary", "compactMetadata", "logicalParentUuid", "error", "durationMs", "retryAttempt", "maxRetries",
          "retryInMs", "cause", "todos", "planContent", "thinkingMetadata"})
      set.insert(k);
    return set;
  }();
  return keys;
}

bool codex_known_key(std::string_view key) {
  for (std::string_view k : {"timestamp", "type", "payload", "metadata", "ordinal"})
    if (k == key) return true;
  return false;
}

bool unicode_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the first character after leading white space is "<" (the reader has checked UTF-8).
bool starts_with_tag(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > text.size()) return false;
    uint32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!unicode_white_space(c)) return c == '<';
    i += len;
  }
  return false;
}

enum class Frame {
  claude_top, message, usage, iterations, iteration, cache, claude_content, claude_part,
  codex_top, payload, codex_content, codex_part, info, token_usage
};

struct SaxFrame {
  Frame kind;
  std::string key;
  bool total = false;  // token_usage: total_token_usage rather than last_token_usage
  bool failed = false;  // content array: a non-object element was met
  bool flag_a = false, flag_b = false;  // content: has_text/has_tool_result; tagged seen
  uint32_t parts = 0;
  std::optional<std::string> part_type;
  bool part_tagged = false;
};

// A scalar value as the lenient kinds see it.
struct SaxScalar {
  std::optional<std::string> text;
  std::optional<bool> flag;
  std::optional<int64_t> count;
  bool is_null = false;
};

class TranscriptSax {
 public:
  explicit TranscriptSax(bool claude) : claude_(claude) {}

  bool null() { return scalar(SaxScalar{.is_null = true}); }
  bool boolean(bool b) { return scalar(SaxScalar{.flag = b}); }
  bool number_integer(int64_t v) {
    return scalar(SaxScalar{.count = v >= 0 ? std::optional<int64_t>(v) : std::nullopt});
  }
  bool number_unsigned(uint64_t v) {
    return scalar(SaxScalar{.count = v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                         ? std::optional<int64_t>(static_cast<int64_t>(v))
                                         : std::nullopt});
  }
  bool number_float(double d, const std::string&) {
    const bool ok = std::isfinite(d) && d >= 0 && d < 9e15;
    return scalar(SaxScalar{.count = ok ? std::optional<int64_t>(static_cast<int64_t>(std::trunc(d))) : std::nullopt});
  }
  bool string(std::string& s) { return scalar(SaxScalar{.text = std::move(s)}); }
  bool binary(std::vector<std::uint8_t>&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (skip_) return true;
    auto& f = stack_.back();
    f.key = k;
    on_key(f);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  ClaudeLine claude_line;
  CodexLine codex_line;
  std::string error_;

 private:
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  ClaudeMessage& msg() { return *claude_line.message; }
  ClaudeUsage& usage() { return *msg().usage; }
  CodexPayload& payload() { return *codex_line.payload; }
  TokenCountInfo& info() { return *payload().info; }
  SaxFrame* parent() { return stack_.size() >= 2 ? &stack_[stack_.size() - 2] : nullptr; }
  std::optional<CacheCreation>& cache_target(Frame owner) {
    return owner == Frame::usage ? usage().cache_creation : usage().iterations.back().cache_creation;
  }
  CodexTokenUsage& token_target(bool total) {
    return total ? *info().total_token_usage : *info().last_token_usage;
  }

  // A later member replaces an earlier one of the same key, even when it reads as absent.
  void on_key(SaxFrame& f) {
    const std::string& k = f.key;
    switch (f.kind) {
      case Frame::claude_top: {
        auto& l = claude_line;
        if (k == "type") l.type.reset();
        else if (k == "sessionId") l.session_id.reset();
        else if (k == "timestamp") l.timestamp.reset();
        else if (k == "version") l.version.reset();
        else if (k == "cwd") l.cwd.reset();
        else if (k == "gitBranch") l.git_branch.reset();
        else if (k == "entrypoint") l.entrypoint.reset();
        else if (k == "requestId") l.request_id.reset();
        else if (k == "isSidechain") l.is_sidechain.reset();
        else if (k == "isMeta") l.is_meta.reset();
        else if (k == "message") l.message.reset();
        else if (!claude_known_keys().contains(k)) l.unknown_keys.push_back(k);
        break;
      }
      case Frame::message:
        if (k == "id") msg().id.reset();
        else if (k == "model") msg().model.reset();
        else if (k == "content") msg().content.reset();
        else if (k == "usage") msg().usage.reset();
        break;
      case Frame::usage: {
        auto& u = usage();
        if (k == "service_tier") u.service_tier.reset();
        else if (k == "inference_geo") u.inference_geo.reset();
        else if (k == "speed") u.speed.reset();
        else if (k == "iterations") u.iterations.clear();
        break;
      }
      case Frame::iteration: {
        auto& it = usage().iterations.back();
        if (k == "type") it.type.reset();
        else if (k == "model") it.model.reset();
        break;
      }
      case Frame::claude_part:
      case Frame::codex_part:
        if (k == "type") f.part_type.reset();
        break;
      case Frame::codex_top:
        if (k == "timestamp") codex_line.timestamp.reset();
        else if (k == "type") codex_line.type.reset();
        else if (k == "payload") codex_line.payload.reset();
        else if (!codex_known_key(k)) codex_line.unknown_keys.push_back(k);
        break;
      case Frame::payload: {
        auto& p = payload();
        if (k == "id") p.id.reset();
        else if (k == "session_id") p.session_id.reset();
        else if (k == "cwd") p.cwd.reset();
        else if (k == "originator") p.originator.reset();
        else if (k == "cli_version") p.cli_version.reset();
        else if (k == "model") p.model.reset();
        else if (k == "type") p.type.reset();
        else if (k == "role") p.role.reset();
        else if (k == "content") p.content.reset();
        else if (k == "info") p.info.reset();
        break;
      }
      case Frame::info:
        if (k == "total_token_usage") info().total_token_usage.reset();
        else if (k == "last_token_usage") info().last_token_usage.reset();
        break;
      case Frame::token_usage:
        if (k == "total_tokens") token_target(f.total).total_tokens.reset();
        break;
      default:
        break;
    }
  }

  static void set_count(int64_t& field, const SaxScalar& v) { field = v.count.value_or(0); }

  bool scalar(SaxScalar v) {
    if (skip_) return true;
    if (stack_.empty()) return fail("invalid type: a value, expected a JSON object");
    auto& f = stack_.back();
    const std::string& k = f.key;
    switch (f.kind) {
      case Frame::claude_top: {
        auto& l = claude_line;
        if (k == "type") l.type = v.text;
        else if (k == "sessionId") l.session_id = v.text;
        else if (k == "timestamp") l.timestamp = v.text;
        else if (k == "version") l.version = v.text;
        else if (k == "cwd") l.cwd = v.text;
        else if (k == "gitBranch") l.git_branch = v.text;
        else if (k == "entrypoint") l.entrypoint = v.text;
        else if (k == "requestId") l.request_id = v.text;
        else if (k == "isSidechain") l.is_sidechain = v.flag;
        else if (k == "isMeta") l.is_meta = v.flag;
        break;
      }
      case Frame::message:
        if (k == "id") msg().id = v.text;
        else if (k == "model") msg().model = v.text;
        else if (k == "content") {
          ClaudeContent c;
          if (v.is_null) c.state = ClaudeContent::State::parts;
          msg().content = c;
        }
        break;
      case Frame::usage: {
        auto& u = usage();
        if (k == "input_tokens") set_count(u.input_tokens, v);
        else if (k == "output_tokens") set_count(u.output_tokens, v);
        else if (k == "cache_creation_input_tokens") set_count(u.cache_creation_input_tokens, v);
        else if (k == "cache_read_input_tokens") set_count(u.cache_read_input_tokens, v);
        else if (k == "service_tier") u.service_tier = v.text;
        else if (k == "inference_geo") u.inference_geo = v.text;
        else if (k == "speed") u.speed = v.text;
        break;
      }
      case Frame::iteration: {
        auto& it = usage().iterations.back();
        if (k == "type") it.type = v.text;
        else if (k == "model") it.model = v.text;
        else if (k == "input_tokens") set_count(it.input_tokens, v);
        else if (k == "output_tokens") set_count(it.output_tokens, v);
        else if (k == "cache_creation_input_tokens") set_count(it.cache_creation_input_tokens, v);
        else if (k == "cache_read_input_tokens") set_count(it.cache_read_input_tokens, v);
        break;
      }
      case Frame::cache: {
        auto& c = *cache_target(parent()->kind);
        if (k == "ephemeral_5m_input_tokens") c.ephemeral_5m_input_tokens = v.count;
        else if (k == "ephemeral_1h_input_tokens") c.ephemeral_1h_input_tokens = v.count;
        break;
      }
      case Frame::iterations:
        ++f.parts;
        break;
      case Frame::claude_content:
      case Frame::codex_content:
        // A scalar part: the content is lost; only a last element leaves the line readable.
        if (f.failed) return fail("invalid type: a value, expected a content part object");
        f.failed = true;
        break;
      case Frame::claude_part:
      case Frame::codex_part:
        if (k == "type") f.part_type = v.text;
        else if (f.kind == Frame::codex_part && k == "text" && v.text) f.part_tagged = starts_with_tag(*v.text);
        break;
      case Frame::codex_top:
        if (k == "timestamp") codex_line.timestamp = v.text;
        else if (k == "type") codex_line.type = v.text;
        break;
      case Frame::payload: {
        auto& p = payload();
        if (k == "id") p.id = v.text;
        else if (k == "session_id") p.session_id = v.text;
        else if (k == "cwd") p.cwd = v.text;
        else if (k == "originator") p.originator = v.text;
        else if (k == "cli_version") p.cli_version = v.text;
        else if (k == "model") p.model = v.text;
        else if (k == "type") p.type = v.text;
        else if (k == "role") p.role = v.text;
        else if (k == "content") p.content = CodexContent{};
        break;
      }
      case Frame::token_usage: {
        auto& t = token_target(f.total);
        if (k == "input_tokens") set_count(t.input_tokens, v);
        else if (k == "cached_input_tokens") set_count(t.cached_input_tokens, v);
        else if (k == "cache_write_input_tokens") set_count(t.cache_write_input_tokens, v);
        else if (k == "output_tokens") set_count(t.output_tokens, v);
        else if (k == "total_tokens") t.total_tokens = v.count;
        break;
      }
      default:
        break;
    }
    return true;
  }

  bool push(Frame kind, bool total = false) {
    stack_.push_back(SaxFrame{.kind = kind, .total = total});
    return true;
  }
  bool read_over() {
    skip_ = 1;
    return true;
  }

  bool open(bool object) {
    if (++depth_ > kTranscriptMaxDepth) return fail("recursion limit exceeded");
    if (skip_) {
      ++skip_;
      return true;
    }
    if (stack_.empty()) {
      if (!object) return fail("invalid type: sequence, expected a JSON object");
      return push(claude_ ? Frame::claude_top : Frame::codex_top);
    }
    auto& f = stack_.back();
    const std::string k = f.key;
    switch (f.kind) {
      case Frame::claude_top:
        if (object && k == "message") {
          claude_line.message.emplace();
          return push(Frame::message);
        }
        return read_over();
      case Frame::message:
        if (k == "content") {
          ClaudeContent c;
          if (!object) {
            c.state = ClaudeContent::State::parts;
            msg().content = c;
            return push(Frame::claude_content);
          }
          msg().content = c;
        } else if (object && k == "usage") {
          msg().usage.emplace();
          return push(Frame::usage);
        }
        return read_over();
      case Frame::usage:
        if (k == "cache_creation" && object) {
          usage().cache_creation.emplace();
          return push(Frame::cache);
        }
        if (k == "iterations" && !object) return push(Frame::iterations);
        return read_over();
      case Frame::iterations: {
        const std::size_t position = f.parts++;
        if (!object) return read_over();
        usage().iterations.emplace_back().position = position;
        return push(Frame::iteration);
      }
      case Frame::iteration:
        if (k == "cache_creation" && object) {
          usage().iterations.back().cache_creation.emplace();
          return push(Frame::cache);
        }
        return read_over();
      case Frame::claude_content:
      case Frame::codex_content:
        if (f.failed || !object) return fail("invalid type: sequence, expected a content part object");
        return push(f.kind == Frame::claude_content ? Frame::claude_part : Frame::codex_part);
      case Frame::codex_top:
        if (object && k == "payload") {
          codex_line.payload.emplace();
          return push(Frame::payload);
        }
        return read_over();
      case Frame::payload:
        if (k == "content") {
          payload().content = CodexContent{};
          if (!object) return push(Frame::codex_content);
        } else if (k == "info" && object) {
          payload().info.emplace();
          return push(Frame::info);
        }
        return read_over();
      case Frame::info:
        if (object && (k == "total_token_usage" || k == "last_token_usage")) {
          const bool total = k == "total_token_usage";
          (total ? info().total_token_usage : info().last_token_usage).emplace();
          return push(Frame::token_usage, total);
        }
        return read_over();
      default:
        return read_over();
    }
  }

  bool close() {
    --depth_;
    if (skip_) {
      --skip_;
      return true;
    }
    SaxFrame f = std::move(stack_.back());
    stack_.pop_back();
    switch (f.kind) {
      case Frame::claude_part: {
        auto& arr = stack_.back();
        if (f.part_type == "text") arr.flag_a = true;
        if (f.part_type == "tool_result") arr.flag_b = true;
        break;
      }
      case Frame::codex_part: {
        auto& arr = stack_.back();
        if (f.part_type == "input_text") {
          ++arr.parts;
          if (f.part_tagged) arr.flag_a = true;
        }
        break;
      }
      case Frame::claude_content:
        if (f.failed) msg().content.reset();
        else msg().content = ClaudeContent{ClaudeContent::State::parts, f.flag_a, f.flag_b};
        break;
      case Frame::codex_content:
        if (f.failed) payload().content.reset();
        else payload().content = CodexContent{f.parts, f.flag_a};
        break;
      default:
        break;
    }
    return true;
  }

  bool claude_;
  std::vector<SaxFrame> stack_;
  std::size_t skip_ = 0;
  std::size_t depth_ = 0;
};

Result<void> run_transcript_sax(TranscriptSax& sax, std::string_view line) {
  const auto first = line.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return std::unexpected(std::string("EOF while parsing a value"));
  if (line[first] != '{') return std::unexpected(std::string("invalid type: expected a JSON object"));
  const bool ok = nlohmann::json::sax_parse(line.begin(), line.end(), &sax, nlohmann::json::input_format_t::json, true);
  if (!ok) return std::unexpected(sax.error_.empty() ? std::string("malformed JSON") : sax.error_);
  return {};
}

}  // namespace

Result<ClaudeLine> parse_claude_line(std::string_view line) {
  TranscriptSax sax(true);
  if (auto ran = run_transcript_sax(sax, line); !ran) return std::unexpected(ran.error());
  return std::move(sax.claude_line);
}

Result<CodexLine> parse_codex_line(std::string_view line) {
  TranscriptSax sax(false);
  if (auto ran = run_transcript_sax(sax, line); !ran) return std::unexpected(ran.error());
  return std::move(sax.codex_line);
}

}  // namespace pellakin::desktop::agents
