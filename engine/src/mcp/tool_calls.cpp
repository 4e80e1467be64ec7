#include "engine/src/mcp/tool_calls.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json/json_forms.hpp"
#include "engine/src/mcp/tool_args.hpp"

namespace pellakin::mcp {
namespace {

constexpr std::size_t approval_input_limit = 65'536;

constexpr std::array<std::string_view, 14> task_bound_ops = {
    "approval",       "ask_user",       "computer",       "goal_note",        "goal_status",
    "goal_enabled",   "goal_next_item", "goal_item_done", "goal_add_items",   "goal_item_failed",
    "swarm_spawn",    "swarm_status",   "swarm_integrate", "outside_mcp"};

constexpr std::array<std::string_view, 6> goal_tools = {"goal_next_item", "goal_item_done", "goal_item_failed",
                                                        "goal_add_items", "goal_note",      "goal_status"};

constexpr std::array<std::string_view, 14> computer_tools = {
    "computer_status", "computer_list_apps", "computer_list_windows", "computer_snapshot", "computer_click",
    "computer_set_value", "computer_key", "computer_type", "computer_scroll", "computer_open",
    "computer_screenshot", "computer_mouse", "computer_sequence", "computer_wait"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  for (auto item : list)
    if (item == name) return true;
  return false;
}

}  // namespace

Json request_with_task(const Json& request, std::optional<int64_t> task) {
  Json copy = request;
  if (!task || !copy.is_object()) return copy;
  auto op = copy.find("op");
  if (op == copy.end() || !op->is_string() || !listed(task_bound_ops, op->get_ref<const std::string&>())) return copy;
  copy["task"] = *task;
  return copy;
}

Json approval_input(const Json& input) {
  if (json::write(input).size() <= approval_input_limit) return input;
  Json out = Json::object();
  if (!input.is_object()) return out;
  for (auto& [key, value] : json::clipped_string_entries(input)) out[key] = std::move(value);
  return out;
}

namespace {

// A computer tool's request: its arguments as given, which the computer module reads itself.
std::optional<Json> computer_request(std::string_view agent, const ToolOptions& options, const Json& params) {
  if (!options.computer || !params.is_object()) return std::nullopt;
  auto name = params.find("name");
  if (name == params.end() || !name->is_string() || !listed(computer_tools, name->get_ref<const std::string&>()))
    return std::nullopt;
  Json request = Json::object();
  request["op"] = "computer";
  request["agent"] = std::string(agent);
  request["tool"] = *name;
  auto all = params.find("arguments");
  request["args"] = all != params.end() && all->is_object() ? *all : Json::object();
  return request;
}

}  // namespace

Result<Json> tool_call_request(std::string_view agent, const ToolOptions& options, const Json& params) {
  if (auto computer = computer_request(agent, options, params)) return std::move(*computer);
  auto read = read_tool_arguments(params);
  if (!read) return std::unexpected(std::move(read.error()));
  const dispatch::Args& args = *read;
  const std::string_view name = args.command();
  Json request = Json::object();
  auto start = [&](std::string_view op) {
    request["op"] = std::string(op);
    request["agent"] = std::string(agent);
  };
  // Optional members are sent as null when missing, as the engine's ops read them.
  auto text_or_null = [&](std::string_view key) {
    auto v = args.opt_text(key);
    return v ? Json(std::move(*v)) : Json(nullptr);
  };
  auto i64_or_null = [&](std::string_view key) {
    auto v = args.opt_i64(key);
    return v ? Json(*v) : Json(nullptr);
  };
  auto texts = [&](std::initializer_list<const char*> keys) {
    for (const char* key : keys) request[key] = args.text(key);
  };

  if (name == "ask_user") {
    start("ask_user");
    texts({"question"});
    auto given = args.opt_texts("options");
    request["options"] = given ? Json(std::move(*given)) : Json::array();
    return request;
  }
  if (name == "schedule_followup") {
    start("schedule_followup");
    request["minutes"] = i64_or_null("minutes");
    request["at"] = i64_or_null("at");
    texts({"note"});
    return request;
  }
  if (name == "list_followups" || name == "list_waits" || name == "swarm_status") {
    start(name);
    return request;
  }
  if (name == "cancel_followup") {
    start("cancel_followup");
    request["routine_id"] = args.i64("routine_id");
    return request;
  }
  if (name == "await_event") {
    start("await_event");
    texts({"note"});
    request["routine_id"] = i64_or_null("routine_id");
    return request;
  }
  if (name == "close_wait") {
    start("close_wait");
    texts({"id"});
    return request;
  }
  if (name == "approve" && options.ask) {
    start("approval");
    request["tool"] = args.text("tool_name");
    const Json* input = args.value("input");
    request["input"] = approval_input(input ? *input : Json(nullptr));
    return request;
  }
  if ((name == "channel_post" || name == "channel_history") && options.channel) {
    start(name);
    request["channel"] = *options.channel;
    if (name == "channel_post") {
      texts({"content"});
      return request;
    }
    request["limit"] = i64_or_null("limit");
    return request;
  }
  if (name == "memory_search") {
    start("memory_search");
    texts({"query"});
    return request;
  }
  if (name == "memory_add") {
    start("memory_add");
    texts({"text"});
    if (args.opt_flag("always").value_or(false)) request["always"] = true;
    return request;
  }
  if (name == "memory_update" || name == "memory_forget") {
    start(name);
    request["id"] = args.i64("id");
    if (name == "memory_update") texts({"text"});
    return request;
  }
  if (options.collab) {
    if (name == "list_agents") {
      start("list_agents");
      return request;
    }
    if (name == "send_message") {
      start("send_message");
      texts({"to", "content"});
      return request;
    }
    if (name == "send_file") {
      start("send_file");
      texts({"to", "path"});
      request["note"] = text_or_null("note");
      return request;
    }
    if (name == "create_agent") {
      start("create_agent");
      texts({"name"});
      for (const char* key : {"instructions", "provider", "model", "task"}) request[key] = text_or_null(key);
      return request;
    }
  }
  if (name == "telegram_post") {
    start("telegram_post");
    texts({"content"});
    request["path"] = text_or_null("path");
    return request;
  }
  if (name == "spawn_threads") {
    start("swarm_spawn");
    request["jobs"] = *args.value("jobs");
    return request;
  }
  if (name == "integrate") {
    start("swarm_integrate");
    if (auto ids = args.opt_i64s("threadIds")) request["threadIds"] = std::move(*ids);
    return request;
  }
  if (listed(goal_tools, name)) {
    request = args.json();
    start(name);
    return request;
  }
  return fail("unknown tool");
}

Json tool_result_content(const Result<Json>& outcome) {
  auto text_block = [](std::string text) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = std::move(text);
    return block;
  };
  Json result = Json::object();
  if (!outcome) {
    result["content"] = Json::array({text_block(outcome.error())});
    result["isError"] = true;
    return result;
  }
  const Json& value = *outcome;
  result["isError"] = false;
  if (value.is_string()) {
    result["content"] = Json::array({text_block(value.get<std::string>())});
    return result;
  }
  if (value.is_object()) {
    auto blocks = value.find("__content");
    if (blocks != value.end() && blocks->is_array()) {
      Json kept = Json::array();
      for (const Json& b : *blocks) {
        if (auto block = json::mcp_content_block(b)) kept.push_back(std::move(*block));
      }
      if (!kept.empty()) {
        result["content"] = std::move(kept);
        return result;
      }
    }
  }
  result["content"] = Json::array({text_block(json::write_sorted(value))});
  return result;
}

}  // namespace pellakin::mcp
