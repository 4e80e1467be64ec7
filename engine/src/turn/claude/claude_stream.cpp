#include "engine/src/turn/claude/claude_stream.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <compare>

#include "base/text/utf8.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/turn/stream/json_view.hpp"

namespace pellakin::turn {
namespace {

using namespace view;

constexpr std::array<std::string_view, 7> tool_detail_keys = {"command", "file_path", "path", "pattern",
                                                              "query",   "url",       "description"};
constexpr std::array<std::string_view, 4> denial_detail_keys = {"command", "file_path", "path", "url"};
constexpr std::array<std::string_view, 4> file_edit_tools = {"Edit", "Write", "MultiEdit", "NotebookEdit"};
constexpr std::array<std::string_view, 11> outside_words = {"mail",   "inbox",  "message", "comment",
                                                            "review", "fetch",  "scrape",  "browse",
                                                            "thread", "feed",   "web"};
constexpr std::array<std::string_view, 6> network_programs = {"curl", "wget", "http", "https", "xh", "aria2c"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  for (auto item : list) {
    if (item == s) return true;
  }
  return false;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_window_name(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

std::optional<std::string> normalize_task_status(std::string_view s) {
  if (s == "completed") return "completed";
  if (s == "failed" || s == "error") return "failed";
  if (s == "stopped" || s == "killed" || s == "cancelled") return "stopped";
  return std::nullopt;
}

// The texts of an array's elements joined with "\n", a string as it is, anything else empty.
std::string joined_text(std::optional<element> content) {
  if (auto s = str(content)) return std::string(*s);
  std::string out;
  if (!content) return out;
  if (auto items = as_array(*content)) {
    bool first = true;
    for (element item : *items) {
      auto t = str(item, "text");
      if (!t) continue;
      if (!first) out.push_back('\n');
      out += *t;
      first = false;
    }
  }
  return out;
}

// Claude writes usage-limit reset times as seconds or milliseconds, integral or not; the value
// is clamped into the signed range before it becomes an integer.
std::optional<int64_t> reset_time_ms(std::optional<element> v) {
  if (!v) return std::nullopt;
  int64_t raw = 0;
  switch (v->type()) {
    case element_type::INT64: raw = v->get_int64().value_unsafe(); break;
    case element_type::UINT64: raw = INT64_MAX; break;
    case element_type::DOUBLE: {
      double d = v->get_double().value_unsafe();
      if (std::isnan(d)) return std::nullopt;
      if (d >= 9223372036854775807.0) raw = INT64_MAX;
      else if (d <= -9223372036854775808.0) raw = INT64_MIN;
      else raw = static_cast<int64_t>(d);
      break;
    }
    default: return std::nullopt;
  }
  if (raw <= 0) return std::nullopt;
  if (raw < 100'000'000'000) return raw * 1000;
  return raw;
}

RateWindow read_window(std::string_view name, element v) {
  RateWindow w;
  w.name = std::string(name);
  if (auto u = number(member(v, "utilization")); u && *u >= 0 && *u <= 100) w.utilization = *u;
  w.resets_at_ms = reset_time_ms(member(v, "resetsAt"));
  w.rejected = str(v, "status") == std::string_view("rejected");
  return w;
}

std::vector<RateWindow> parse_rate_windows(element info) {
  std::vector<RateWindow> out;
  auto info_object = as_object(info);
  if (!info_object) return out;
  if (auto windows = member(info, "unifiedWindows")) {
    if (auto o = as_object(*windows)) {
      for (auto& [name, value] : sorted_members(*o)) {
        if (out.size() >= max_rate_windows) break;
        if (is_window_name(name) && value.is_object()) out.push_back(read_window(name, value));
      }
    }
  }
  if (auto type = str(info, "rateLimitType"); type && is_window_name(*type)) {
    bool rejected = str(info, "status") == std::string_view("rejected");
    auto held = std::find_if(out.begin(), out.end(), [&](const RateWindow& w) { return w.name == *type; });
    if (held != out.end()) {
      if (rejected) held->rejected = true;
    } else if (out.size() < max_rate_windows) {
      out.push_back(read_window(*type, info));
    }
  }
  return out;
}

std::vector<Denial> parse_denials(element line) {
  std::vector<Denial> out;
  auto list = member(line, "permission_denials");
  if (!list) return out;
  auto items = as_array(*list);
  if (!items) return out;
  for (element item : *items) {
    auto tool = str(item, "tool_name");
    if (!tool) continue;
    Denial d{.tool = std::string(*tool)};
    if (auto input = member(item, "tool_input")) {
      for (auto key : denial_detail_keys) {
        if (auto s = str(*input, key)) {
          d.command = text::copy_n_chars(*s, 500);
          break;
        }
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<TodoItem> parse_claude_todos(array todos) {
  std::vector<TodoItem> out;
  for (element item : todos) {
    auto content = str(item, "content");
    if (!content) continue;
    auto status = str(item, "status");
    std::string state = status == std::string_view("in_progress") ? "active"
                        : status == std::string_view("completed") ? "done"
                                                                   : "pending";
    out.push_back({text::copy_n_chars(rt::redact_secrets(*content), 500), std::move(state)});
  }
  return out;
}

// The model with the highest cost; the later one in member order wins a tie.
std::optional<std::string> costliest_model(object models) {
  std::optional<std::string> best;
  double best_cost = 0;
  for (auto& [name, value] : sorted_members(models)) {
    double cost = number(member(value, "costUSD")).value_or(0.0);
    if (!best || std::strong_order(cost, best_cost) >= 0) {
      best = std::string(name);
      best_cost = cost;
    }
  }
  return best;
}

std::optional<int64_t> context_window_of(element line) {
  std::optional<object> models;
  for (auto key : {"model_usage_since_last_result", "modelUsage"}) {
    if (auto o = as_object_member(line, key)) {
      if (o->size() > 0) {
        models = o;
        break;
      }
    }
  }
  if (!models) return std::nullopt;
  std::optional<int64_t> best_window;
  int64_t best_score = 0;
  for (auto& [name, value] : sorted_members(*models)) {
    int64_t window = int_or0(value, "contextWindow");
    if (window <= 0) continue;
    int64_t score = sat_add(sat_add(int_or0(value, "inputTokens"), int_or0(value, "cacheReadInputTokens")),
                            int_or0(value, "cacheCreationInputTokens"));
    if (!best_window || score > best_score || (score == best_score && window >= *best_window)) {
      best_window = window;
      best_score = score;
    }
  }
  return best_window;
}

void read_tool_use(element item, bool main_agent, std::optional<std::string_view> parent, ParsedLine& out) {
  std::string name(str(item, "name").value_or("tool"));
  auto input = member(item, "input");
  std::optional<std::string_view> detail;
  if (input) {
    for (auto key : tool_detail_keys) {
      if ((detail = str(*input, key))) break;
    }
    if (!detail) {
      if (auto o = as_object(*input)) {
        for (auto& [key, value] : sorted_members(*o)) {
          if ((detail = str(value))) break;
        }
      }
    }
  }
  std::string content = first_nonempty_line(detail ? fmt::format("{}: {}", name, *detail) : name);
  auto id = owned(str(item, "id"));

  auto command = input ? str(*input, "command") : std::nullopt;
  if (name == "Bash" && command) {
    out.tool_activity.push_back(CommandRun{id, cap_tool_text(*command)});
  } else if (contains(file_edit_tools, name) && input) {
    auto path = str(*input, "file_path");
    if (!path) path = str(*input, "notebook_path");
    if (path) out.tool_activity.push_back(FileEdit{std::string(*path)});
  }

  if (name == "Bash" && command && is_network_command(*command)) {
    out.used_network_tool = true;
  } else if (name == "WebSearch" || name == "WebFetch") {
    out.used_network_tool = true;
  } else if (std::string_view(name).starts_with("mcp__")) {
    std::string_view rest = std::string_view(name).substr(5);
    if (!rest.starts_with("pellakin__")) {
      std::size_t cut = rest.rfind("__");
      std::string last = text::ascii_lower(cut == std::string_view::npos ? rest : rest.substr(cut + 2));
      for (auto word : outside_words) {
        if (last.find(word) != std::string::npos) {
          out.used_network_tool = true;
          break;
        }
      }
    }
  }

  run::Step step = make_tool_step(content, id ? "running" : "done");
  if (main_agent) {
    std::optional<array> todos;
    if (name == "TodoWrite" && input) {
      if (auto t = member(*input, "todos")) todos = as_array(*t);
    }
    if (todos) {
      out.todos = parse_claude_todos(*todos);
    } else if ((name == "Agent" || name == "Task") && id) {
      auto description = input ? str(*input, "description") : std::nullopt;
      out.subagent_events.push_back(AgentStarted{*id, first_nonempty_line(description.value_or("Subagent"))});
    }
  } else if (parent) {
    out.subagent_events.push_back(AgentActivity{std::string(*parent)});
  }
  out.messages.push_back({"tool", std::move(content), std::move(step), std::move(id)});
}

void read_assistant(element line, bool main_agent, std::optional<std::string_view> parent, ParsedLine& out) {
  if (main_agent) {
    auto usage = pointer(line, "/message/usage");
    int64_t sum = context_sum(usage);
    if (sum > 0) {
      out.context_tokens = sum;
      out.message_usage = MessageUsage{int_or0(*usage, "input_tokens"), int_or0(*usage, "cache_read_input_tokens"),
                                       int_or0(*usage, "cache_creation_input_tokens")};
    }
  }
  std::string role = str(line, "error") ? "system" : "assistant";
  auto content = pointer(line, "/message/content");
  auto items = content ? as_array(*content) : std::nullopt;
  if (!items) return;
  for (element item : *items) {
    auto type = str(item, "type");
    if (type == std::string_view("text")) {
      if (!main_agent) continue;
      auto t = str(item, "text");
      if (t && !blank(*t)) out.messages.push_back({role, std::string(*t), std::nullopt, std::nullopt});
    } else if (type == std::string_view("tool_use")) {
      read_tool_use(item, main_agent, parent, out);
    }
  }
}

void read_user(element line, bool main_agent, ParsedLine& out) {
  if (is_true(member(line, "isReplay"))) {
    out.replayed_user_text = joined_text(pointer(line, "/message/content"));
    return;
  }
  auto content = pointer(line, "/message/content");
  auto items = content ? as_array(*content) : std::nullopt;
  if (!items) return;
  for (element item : *items) {
    if (str(item, "type") != std::string_view("tool_result")) continue;
    std::string output = joined_text(member(item, "content"));
    auto id = owned(str(item, "tool_use_id"));
    out.tool_activity.push_back(ToolOutput{id, cap_tool_text(output)});
    if (id) out.tool_results.push_back({*id, is_true(member(item, "is_error"))});
    if (main_agent) {
      std::string first = first_nonempty_line(output);
      out.messages.push_back(
          {"tool", fmt::format("↳ {}", first.empty() ? "(no output)" : first), std::nullopt, std::nullopt});
    }
  }
}

void read_system(element line, ParsedLine& out) {
  auto subtype = str(line, "subtype");
  if (!subtype) return;
  if (*subtype == "compact_boundary") {
    auto post = opt_int(pointer(line, "/compact_metadata/post_tokens"));
    auto pre = opt_int(pointer(line, "/compact_metadata/pre_tokens"));
    if (post && *post > 0 && pre) out.compaction = Compaction{*pre, *post};
    return;
  }
  if (*subtype == "init") {
    out.ready = true;
    auto servers = member(line, "mcp_servers");
    auto items = servers ? as_array(*servers) : std::nullopt;
    if (!items) return;
    for (element server : *items) {
      auto name = str(server, "name");
      auto status = str(server, "status");
      if (!name || !status || (*status != "needs-auth" && *status != "failed")) continue;
      if (!is_valid_server_name(*name)) continue;
      out.messages.push_back({"system",
                              fmt::format("MCP server {} is not started ({}). Open {} to check it.", *name,
                                          *status == "needs-auth" ? "needs sign-in" : "failed",
                                          *name == "composio" ? "Settings > Integrations > Composio"
                                                              : "Settings > MCP servers"),
                              std::nullopt, std::nullopt});
    }
    return;
  }
  auto tool_use_id = owned(str(line, "tool_use_id"));
  auto tool_uses = opt_int(pointer(line, "/usage/tool_uses"));
  auto duration = opt_int(pointer(line, "/usage/duration_ms"));
  if (*subtype == "task_started") {
    auto task_id = str(line, "task_id");
    if (tool_use_id && task_id) {
      out.subagent_events.push_back(TaskStarted{*tool_use_id, std::string(*task_id), owned(str(line, "description"))});
    }
  } else if (*subtype == "task_progress") {
    if (tool_use_id) out.subagent_events.push_back(TaskProgress{*tool_use_id, tool_uses, duration});
  } else if (*subtype == "task_notification") {
    auto status = str(line, "status");
    auto normal = status ? normalize_task_status(*status) : std::nullopt;
    if (tool_use_id && normal) out.subagent_events.push_back(TaskNotification{*tool_use_id, *normal, tool_uses, duration});
  } else if (*subtype == "task_updated") {
    auto status = str(pointer(line, "/patch/status"));
    auto normal = status ? normalize_task_status(*status) : std::nullopt;
    auto task_id = str(line, "task_id");
    if (normal && task_id) out.subagent_events.push_back(TaskUpdated{std::string(*task_id), *normal});
  }
}

void read_result(element line, ParsedLine& out) {
  out.finished = true;
  out.usage = parse_turn_usage(line);
  if (int64_t sum = context_sum(member(line, "usage")); sum > 0) out.result_context_tokens = sum;
  out.context_window = context_window_of(line);
  out.denials = parse_denials(line);
  auto subtype = str(line, "subtype");
  if (!is_true(member(line, "is_error")) && subtype == std::string_view("success")) return;
  out.failed = true;
  std::string text;
  if (subtype == std::string_view("error_max_turns")) {
    text = fmt::format(
        "Stopped after {} steps: a run nobody is watching ends there so a loop cannot keep spending. Send a "
        "message to go on.",
        opt_int(line, "num_turns").value_or(200));
  } else if (auto result = str(line, "result"); result && !blank(*result)) {
    text = std::string(*result);
  } else {
    text = fmt::format("claude run failed ({})", subtype.value_or(""));
  }
  out.messages.push_back({"system", std::move(text), std::nullopt, std::nullopt});
}

}  // namespace

ParsedLine parse_claude_stream(const element& line) {
  ParsedLine out;
  if (!line.is_object()) return out;
  auto type = str(line, "type");
  auto parent = str(line, "parent_tool_use_id");
  bool main_agent = !parent;

  if (type == std::string_view("stream_event")) {
    auto event = member(line, "event");
    auto event_type = str(pointer(line, "/event/type"));
    if (main_agent && event_type == std::string_view("content_block_delta")) {
      auto delta = member(event, "delta");
      auto delta_type = str(member(delta, "type"));
      if (delta_type == std::string_view("text_delta")) {
        out.text_delta = owned(str(member(delta, "text")));
      } else if (delta_type == std::string_view("thinking_delta")) {
        auto thinking = str(member(delta, "thinking"));
        if (thinking && !thinking->empty()) out.thinking_delta = std::string(*thinking);
      }
    }
    out.message_start = main_agent && event_type == std::string_view("message_start");
    out.block_stop = event_type == std::string_view("content_block_stop");
    return out;
  }

  out.session_id = owned(str(line, "session_id"));
  if (!type) return out;
  if (*type == "assistant") {
    read_assistant(line, main_agent, parent, out);
  } else if (*type == "user") {
    read_user(line, main_agent, out);
  } else if (*type == "system") {
    read_system(line, out);
  } else if (*type == "result") {
    read_result(line, out);
  } else if (*type == "rate_limit_event") {
    if (auto info = member(line, "rate_limit_info")) out.rate_windows = parse_rate_windows(*info);
  }
  return out;
}

TurnUsage parse_turn_usage(const element& line) {
  TurnUsage u;
  u.duration_ms = opt_int(line, "duration_ms");
  u.session_id = owned(str(line, "session_id"));
  if (u.session_id) {
    if (auto models = as_object_member(line, "modelUsage")) {
      std::map<std::string, ModelUsage> map;
      for (auto field : *models) {
        if (!field.value.is_object()) continue;
        element v = field.value;
        map[std::string(field.key)] = ModelUsage{int_or0(v, "inputTokens"),
                                                 int_or0(v, "outputTokens"),
                                                 int_or0(v, "cacheReadInputTokens"),
                                                 int_or0(v, "cacheCreationInputTokens"),
                                                 int_or0(v, "cacheCreationEphemeral1hInputTokens"),
                                                 number(member(v, "costUSD")).value_or(0.0)};
      }
      if (!map.empty()) u.model_usage = std::move(map);
    }
  }
  auto total = number(member(line, "total_cost_usd"));
  auto usage = member(line, "usage");
  int64_t usage_1h = int_or0(pointer(line, "/usage/cache_creation/ephemeral_1h_input_tokens"));
  if (auto since = as_object_member(line, "model_usage_since_last_result")) {
    double cost = 0;
    int64_t w1h = 0;
    // Summed in member order (byte order of the names): float sums depend on their order.
    for (auto& [name, v] : sorted_members(*since)) {
      cost += number(member(v, "costUSD")).value_or(0.0);
      u.input_tokens = sat_add(u.input_tokens, int_or0(v, "inputTokens"));
      u.output_tokens = sat_add(u.output_tokens, int_or0(v, "outputTokens"));
      u.cache_read_tokens = sat_add(u.cache_read_tokens, int_or0(v, "cacheReadInputTokens"));
      u.cache_write_tokens = sat_add(u.cache_write_tokens, int_or0(v, "cacheCreationInputTokens"));
      w1h = sat_add(w1h, int_or0(v, "cacheCreationEphemeral1hInputTokens"));
    }
    if (w1h < 1) w1h = usage_1h;
    u.cache_write_1h_tokens = std::min(w1h, u.cache_write_tokens);
    u.cost_usd = cost;
    u.total_cost_usd = total;
    u.main_model = costliest_model(*since);
    u.per_turn = true;
    u.cumulative_models = false;
  } else {
    u.cost_usd = total;
    u.total_cost_usd = total;
    u.input_tokens = int_or0(usage, "input_tokens");
    u.output_tokens = int_or0(usage, "output_tokens");
    u.cache_read_tokens = int_or0(usage, "cache_read_input_tokens");
    u.cache_write_tokens = int_or0(usage, "cache_creation_input_tokens");
    u.cache_write_1h_tokens = std::min(usage_1h, u.cache_write_tokens);
    u.per_turn = false;
    u.cumulative_models = u.model_usage.has_value();
  }
  return u;
}

bool is_network_command(std::string_view command) {
  auto separator = [](char c) {
    return text::is_ascii_space(c) || c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '`' ||
           c == '$';
  };
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && separator(command[i])) ++i;
    std::size_t start = i;
    while (i < command.size() && !separator(command[i])) ++i;
    if (i == start) continue;
    std::string_view word = command.substr(start, i - start);
    std::size_t slash = word.rfind('/');
    if (slash != std::string_view::npos) word.remove_prefix(slash + 1);
    if (contains(network_programs, word)) return true;
  }
  return false;
}

bool is_valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    if (!is_name_char(c) && c != '-') return false;
  }
  return text::ascii_lower(name) != "pellakin";
}

}  // namespace pellakin::turn
