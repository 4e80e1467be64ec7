#include "engine/src/mcp/tool_args.hpp"

#include <fmt/core.h>

#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace pellakin::mcp {
namespace {

using dispatch::ArgNeed;
using dispatch::ArgSpec;
using dispatch::ArgType;

constexpr ArgNeed tool_opt = ArgNeed::optional;
using dispatch::TextUse;

Status tool_arg_object(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  return {};
}
Status tool_arg_array(const Json& v) {
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  return {};
}

struct ToolArgsRow {
  std::string_view tool;
  std::initializer_list<ArgSpec> args;
};

// Names and types as the tools' schemas give them (tool_defs.cpp): string text, integer i64,
// number f64, boolean flag, arrays of strings or integers texts and i64s, others value. A text that
// becomes a file name or a program's argument declares it as the command it stands for does. The
// computer tools are not here: the computer module reads their arguments itself, with its own
// ranges and texts.
const ToolArgsRow tool_arg_rows[] = {
    {"memory_search", {{"query", ArgType::text}}},
    {"memory_add", {{"text", ArgType::text}, {"always", ArgType::flag, tool_opt}}},
    {"memory_update", {{"id", ArgType::i64}, {"text", ArgType::text}}},
    {"memory_forget", {{"id", ArgType::i64}}},
    {"ask_user", {{"question", ArgType::text}, {"options", ArgType::texts, tool_opt}}},
    {"schedule_followup",
     {{"minutes", ArgType::i64, tool_opt}, {"at", ArgType::i64, tool_opt}, {"note", ArgType::text}}},
    {"list_followups", {}},
    {"cancel_followup", {{"routine_id", ArgType::i64}}},
    {"await_event", {{"note", ArgType::text}, {"routine_id", ArgType::i64, tool_opt}}},
    {"list_waits", {}},
    {"close_wait", {{"id", ArgType::text, TextUse::system}}},
    // The permission prompt always gets a decision; a missing input is asked about as none.
    {"approve", {{"tool_name", ArgType::text}, {"input", ArgType::value, tool_opt, tool_arg_object}}},
    {"list_agents", {}},
    {"send_message", {{"to", ArgType::text}, {"content", ArgType::text}}},
    {"send_file", {{"to", ArgType::text}, {"path", ArgType::text, TextUse::system}, {"note", ArgType::text, tool_opt}}},
    // The instructions become the new agent's persona, which its program is given as an argument.
    {"create_agent",
     {{"name", ArgType::text, TextUse::system},
      {"instructions", ArgType::text, TextUse::argument, tool_opt},
      {"provider", ArgType::text, tool_opt},
      {"model", ArgType::text, TextUse::argument, tool_opt},
      {"task", ArgType::text, tool_opt}}},
    {"channel_post", {{"content", ArgType::text}}},
    {"channel_history", {{"limit", ArgType::i64, tool_opt}}},
    {"telegram_post", {{"content", ArgType::text}, {"path", ArgType::text, TextUse::system, tool_opt}}},
    {"read_page",
     {{"url", ArgType::text, TextUse::argument}, {"max_chars", ArgType::i64, tool_opt}, {"offset", ArgType::i64, tool_opt}}},
    {"spawn_threads", {{"jobs", ArgType::value, ArgNeed::required, tool_arg_array}}},
    {"integrate", {{"threadIds", ArgType::i64s, tool_opt}}},
    {"swarm_status", {}},
    {"goal_note", {{"text", ArgType::text}}},
    {"goal_status", {}},
    {"goal_next_item", {}},
    {"goal_item_done", {{"id", ArgType::i64}, {"result", ArgType::value, ArgNeed::required, tool_arg_object}}},
    {"goal_item_failed", {{"id", ArgType::i64}, {"error", ArgType::text}, {"retry", ArgType::flag, tool_opt}}},
    {"goal_add_items", {{"items", ArgType::texts}}},
};

// The keys are the schema's own, not the commands' camel case.
const std::map<std::string_view, dispatch::CompiledArgs>& compiled_tool_args() {
  static const auto compiled = [] {
    std::map<std::string_view, dispatch::CompiledArgs> out;
    for (const ToolArgsRow& row : tool_arg_rows) {
      dispatch::CompiledArgs c{row.tool, {}};
      for (const ArgSpec& a : row.args) c.args.push_back({a, std::string(a.name)});
      out.emplace(row.tool, std::move(c));
    }
    return out;
  }();
  return compiled;
}

const Json& no_tool_arguments() {
  static const Json empty = Json::object();
  return empty;
}

// The tool's declarations and its arguments value; nothing when the call names no known tool.
struct ToolCallArgs {
  const dispatch::CompiledArgs* args = nullptr;
  const Json* arguments = nullptr;
};

Result<ToolCallArgs> find_tool_call(const Json& params) {
  ToolCallArgs call;
  if (!params.is_object()) return call;
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) return call;
  call.args = tool_args(name->get_ref<const std::string&>());
  if (!call.args) return call;
  auto arguments = params.find("arguments");
  if (arguments == params.end()) {
    call.arguments = &no_tool_arguments();
  } else if (arguments->is_object()) {
    call.arguments = &*arguments;
  } else {
    return fail(dispatch::invalid_args("arguments", call.args->command, json::invalid_type(*arguments, "a map")));
  }
  return call;
}

}  // namespace

const dispatch::CompiledArgs* tool_args(std::string_view tool) {
  const auto& tools = compiled_tool_args();
  auto it = tools.find(tool);
  return it == tools.end() ? nullptr : &it->second;
}

Status check_tool_arguments(const Json& params) {
  auto call = find_tool_call(params);
  if (!call) return std::unexpected(std::move(call.error()));
  if (!call->args) return {};
  auto read = dispatch::Args::borrow(*call->args, *call->arguments);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

Status check_tool_request(std::string_view tool, const Json& request) {
  const dispatch::CompiledArgs* args = tool_args(tool);
  if (!args) return {};
  auto read = dispatch::Args::borrow(*args, request);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

Result<dispatch::Args> read_tool_arguments(const Json& params) {
  auto call = find_tool_call(params);
  if (!call) return std::unexpected(std::move(call.error()));
  if (!call->args) return fail("unknown tool");
  return dispatch::Args::borrow(*call->args, *call->arguments);
}

}  // namespace pellakin::mcp
