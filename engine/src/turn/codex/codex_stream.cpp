#include "engine/src/turn/codex/codex_stream.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/turn/stream/json_view.hpp"

namespace pellakin::turn {
namespace {

using namespace view;

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

std::vector<TodoItem> codex_todos(array items) {
  std::vector<TodoItem> out;
  bool active_given = false;
  for (element item : items) {
    auto t = str(item, "text");
    if (!t) continue;
    std::string state;
    if (is_true(member(item, "completed"))) {
      state = "done";
    } else if (!active_given) {
      state = "active";
      active_given = true;
    } else {
      state = "pending";
    }
    out.push_back({text::copy_n_chars(rt::redact_secrets(*t), 500), std::move(state)});
  }
  return out;
}

void read_item(element line, bool completed, ParsedLine& out) {
  auto item = member(line, "item");
  if (!item || !item->is_object()) return;
  auto type = str(*item, "type");
  if (type == std::string_view("todo_list")) {
    if (auto items = member(*item, "items")) {
      if (auto list = as_array(*items)) out.todos = codex_todos(*list);
    }
  }
  if (!completed || !type) return;

  auto id = owned(str(*item, "id"));
  auto command = str(*item, "command");
  std::vector<std::string> paths;
  if (*type == "command_execution" && command) {
    out.tool_activity.push_back(CommandRun{id, cap_tool_text(*command)});
    out.tool_activity.push_back(ToolOutput{id, cap_tool_text(str(*item, "aggregated_output").value_or(""))});
  } else if (*type == "file_change") {
    if (auto changes = member(*item, "changes")) {
      if (auto list = as_array(*changes)) {
        for (element change : *list) {
          if (auto path = str(change, "path")) {
            paths.emplace_back(*path);
            out.tool_activity.push_back(FileEdit{std::string(*path)});
          }
        }
      }
    }
  }

  std::optional<std::string> tool_line;
  if (*type == "agent_message") {
    auto t = str(*item, "text");
    if (t && !is_blank(*t)) out.messages.push_back({"assistant", std::string(*t), std::nullopt, std::nullopt});
  } else if (*type == "error") {
    auto m = str(*item, "message");
    if (m && !is_blank(*m)) out.messages.push_back({"system", std::string(*m), std::nullopt, std::nullopt});
  } else if (*type == "web_search") {
    if (auto q = str(*item, "query")) tool_line = fmt::format("WebSearch: {}", *q);
  } else if (*type == "file_change") {
    tool_line = fmt::format("Edit: {}", fmt::join(paths, ", "));
  } else if (*type == "mcp_tool_call") {
    auto server = str(*item, "server");
    auto tool = str(*item, "tool");
    if (server && tool) tool_line = fmt::format("{}.{}", *server, *tool);
  } else if (*type == "command_execution") {
    if (command) tool_line = fmt::format("Bash: {}", *command);
  }
  if (!tool_line) return;
  std::string content = first_nonempty_line(*tool_line);
  if (is_blank(content)) return;
  auto exit_code = member(*item, "exit_code");
  bool failed = str(*item, "status") == std::string_view("failed");
  if (is_integer(exit_code)) {
    failed = failed || (exit_code->type() == element_type::UINT64 || exit_code->get_int64().value_unsafe() != 0);
  }
  run::Step step = make_tool_step(content, failed ? "failed" : "done");
  out.messages.push_back({"tool", std::move(content), std::move(step), std::nullopt});
}

}  // namespace

ParsedLine parse_codex_event(const element& line) {
  ParsedLine out;
  if (!line.is_object()) return out;
  auto type = str(line, "type");
  if (!type) return out;
  if (*type == "thread.started") {
    out.session_id = owned(str(line, "thread_id"));
  } else if (*type == "turn.completed") {
    auto usage = member(line, "usage");
    TurnUsage u;
    int64_t cached = int_or0(usage, "cached_input_tokens");
    u.input_tokens = std::max<int64_t>(0, sat_sub(int_or0(usage, "input_tokens"), cached));
    u.output_tokens = int_or0(usage, "output_tokens");
    u.cache_read_tokens = cached;
    out.usage = u;
  } else if (*type == "turn.failed") {
    out.failed = true;
    auto message = str(pointer(line, "/error/message"));
    out.messages.push_back(
        {"system", error_text_of(message ? *message : std::string_view("codex run failed")), std::nullopt, std::nullopt});
  } else if (*type == "item.started" || *type == "item.updated" || *type == "item.completed") {
    read_item(line, *type == "item.completed", out);
  }
  return out;
}

std::string error_text_of(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::string(text);
  const Json* found = nullptr;
  if (value->is_object()) {
    auto error = value->find("error");
    if (error != value->end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end()) found = &*message;
    }
    if (!found) {
      auto message = value->find("message");
      if (message != value->end()) found = &*message;
    }
  }
  if (found && found->is_string()) return found->get<std::string>();
  return std::string(text);
}

}  // namespace pellakin::turn
