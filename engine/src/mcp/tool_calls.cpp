#include "engine/src/mcp/tool_calls.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json/json_forms.hpp"

namespace pellakin::mcp {
namespace {

constexpr std::size_t approval_input_limit = 65'536;

constexpr std::array<std::string_view, 13> task_bound_ops = {
    "approval",       "ask_user",       "computer",       "goal_note",        "goal_status",
    "goal_enabled",   "goal_next_item", "goal_item_done", "goal_add_items",   "goal_item_failed",
    "swarm_spawn",    "swarm_status",   "swarm_integrate"};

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

using json::as_int64;

// The call's arguments as read by one routing.
class Args {
 public:
  explicit Args(const Json& params) {
    auto it = params.find("arguments");
    if (it != params.end()) arguments_ = &*it;
  }
  const Json* get(const char* name) const {
    if (!arguments_ || !arguments_->is_object()) return nullptr;
    auto it = arguments_->find(name);
    return it == arguments_->end() ? nullptr : &*it;
  }
  Result<std::string> text(const char* name) const {
    const Json* v = get(name);
    if (!v || !v->is_string()) return failf("{} must be a string", name);
    return v->get<std::string>();
  }
  Json opt_text(const char* name) const {
    const Json* v = get(name);
    return v && v->is_string() ? *v : Json(nullptr);
  }
  Result<int64_t> integer(const char* name) const {
    const Json* v = get(name);
    auto n = v ? as_int64(*v) : std::nullopt;
    if (!n) return failf("{} must be an integer", name);
    return *n;
  }
  Json opt_integer(const char* name) const {
    const Json* v = get(name);
    auto n = v ? as_int64(*v) : std::nullopt;
    return n ? Json(*n) : Json(nullptr);
  }
  const Json* arguments() const { return arguments_; }

 private:
  const Json* arguments_ = nullptr;
};

// Adds required texts in order; the first missing one is the error.
Result<void> add_texts(Json& request, const Args& args, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto v = args.text(name);
    if (!v) return std::unexpected(v.error());
    request[name] = std::move(*v);
  }
  return {};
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

Result<Json> tool_call_request(std::string_view agent, const ToolOptions& options, const Json& params) {
  if (!params.is_object()) return fail("unknown tool");
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string()) return fail("unknown tool");
  const std::string& name = name_it->get_ref<const std::string&>();
  Args args(params);
  Json request = Json::object();
  auto start = [&](std::string_view op) {
    request["op"] = std::string(op);
    request["agent"] = std::string(agent);
  };
  auto done = [&](Result<void> r) -> Result<Json> {
    if (!r) return std::unexpected(r.error());
    return std::move(request);
  };

  if (name == "ask_user") {
    start("ask_user");
    auto question = args.text("question");
    if (!question) return std::unexpected(question.error());
    request["question"] = std::move(*question);
    const Json* given = args.get("options");
    request["options"] = given ? *given : Json::array();
    return request;
  }
  if (name == "schedule_followup") {
    start("schedule_followup");
    request["minutes"] = args.opt_integer("minutes");
    request["at"] = args.opt_integer("at");
    return done(add_texts(request, args, {"note"}));
  }
  if (name == "list_followups" || name == "list_waits" || name == "swarm_status") {
    start(name);
    return request;
  }
  if (name == "cancel_followup") {
    start("cancel_followup");
    const Json* id = args.get("routine_id");
    auto n = id ? as_int64(*id) : std::nullopt;
    if (!n) return fail("routine_id must be an integer");
    request["routine_id"] = *n;
    return request;
  }
  if (name == "await_event") {
    start("await_event");
    if (auto r = add_texts(request, args, {"note"}); !r) return std::unexpected(r.error());
    request["routine_id"] = args.opt_integer("routine_id");
    return request;
  }
  if (name == "close_wait") {
    start("close_wait");
    return done(add_texts(request, args, {"id"}));
  }
  if (name == "approve" && options.ask) {
    start("approval");
    auto tool = args.text("tool_name");
    if (!tool) return std::unexpected(tool.error());
    request["tool"] = std::move(*tool);
    const Json* input = args.get("input");
    request["input"] = approval_input(input ? *input : Json(nullptr));
    return request;
  }
  if ((name == "channel_post" || name == "channel_history") && options.channel) {
    start(name);
    request["channel"] = *options.channel;
    if (name == "channel_post") return done(add_texts(request, args, {"content"}));
    request["limit"] = args.opt_integer("limit");
    return request;
  }
  if (name == "memory_search") {
    start("memory_search");
    return done(add_texts(request, args, {"query"}));
  }
  if (name == "memory_add") {
    start("memory_add");
    if (auto r = add_texts(request, args, {"text"}); !r) return std::unexpected(r.error());
    const Json* always = args.get("always");
    if (always && always->is_boolean() && always->get<bool>()) request["always"] = true;
    return request;
  }
  if (name == "memory_update" || name == "memory_forget") {
    start(name);
    auto id = args.integer("id");
    if (!id) return std::unexpected(id.error());
    request["id"] = *id;
    if (name == "memory_update") return done(add_texts(request, args, {"text"}));
    return request;
  }
  if (options.collab) {
    if (name == "list_agents") {
      start("list_agents");
      return request;
    }
    if (name == "send_message") {
      start("send_message");
      return done(add_texts(request, args, {"to", "content"}));
    }
    if (name == "send_file") {
      start("send_file");
      if (auto r = add_texts(request, args, {"to", "path"}); !r) return std::unexpected(r.error());
      request["note"] = args.opt_text("note");
      return request;
    }
    if (name == "create_agent") {
      start("create_agent");
      if (auto r = add_texts(request, args, {"name"}); !r) return std::unexpected(r.error());
      for (const char* key : {"instructions", "provider", "model", "task"}) request[key] = args.opt_text(key);
      return request;
    }
  }
  if (name == "telegram_post") {
    start("telegram_post");
    if (auto r = add_texts(request, args, {"content"}); !r) return std::unexpected(r.error());
    request["path"] = args.opt_text("path");
    return request;
  }
  if (name == "spawn_threads") {
    start("swarm_spawn");
    const Json* jobs = args.get("jobs");
    if (!jobs || !jobs->is_array()) return fail("jobs must be an array");
    request["jobs"] = *jobs;
    return request;
  }
  if (name == "integrate") {
    start("swarm_integrate");
    const Json* ids = args.get("threadIds");
    if (ids && !ids->is_null()) {
      if (!ids->is_array()) return fail("threadIds must be an array");
      request["threadIds"] = *ids;
    }
    return request;
  }
  if (listed(goal_tools, name)) {
    const Json* all = args.arguments();
    if (all && all->is_object()) request = *all;
    start(name);
    return request;
  }
  if (options.computer && listed(computer_tools, name)) {
    start("computer");
    request["tool"] = name;
    const Json* all = args.arguments();
    request["args"] = all && all->is_object() ? *all : Json::object();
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
