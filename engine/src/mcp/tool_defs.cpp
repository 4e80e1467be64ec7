#include "engine/src/mcp/tool_defs.hpp"

#include <initializer_list>
#include <nlohmann/json.hpp>

namespace pellakin::mcp {

Json tool_definition(const char* name, const char* description, std::initializer_list<ToolProp> props,
                     std::initializer_list<const char*> required) {
  Json properties = Json::object();
  for (const auto& p : props) {
    Json schema = Json::object();
    schema["type"] = p.type;
    schema["description"] = p.description;
    properties[p.name] = std::move(schema);
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (required.size() > 0) {
    Json req = Json::array();
    for (const char* r : required) req.push_back(r);
    schema["required"] = std::move(req);
  }
  schema["additionalProperties"] = false;
  Json def = Json::object();
  def["name"] = name;
  def["description"] = description;
  def["inputSchema"] = std::move(schema);
  return def;
}

Json core_tool_defs(const ToolOptions& options) {
  Json list = Json::array();
  list.push_back(tool_definition(
      "ask_user", "Ask the user a question and wait for the answer.",
      {{"question", "string", "The question"}, {"options", "array", "Optional answers to pick from"}}, {"question"}));
  list[0]["inputSchema"]["properties"]["options"]["items"] = Json{{"type", "string"}};
  list.push_back(tool_definition("schedule_followup", "Come back to this chat later, after some minutes or at a time.",
                                 {{"minutes", "integer", "Minutes from now"},
                                  {"at", "integer", "Time in milliseconds since 1970"},
                                  {"note", "string", "What to do then"}},
                                 {"note"}));
  list.push_back(tool_definition("list_followups", "List your scheduled follow-ups.", {}));
  list.push_back(tool_definition("cancel_followup", "Cancel a scheduled follow-up.",
                                 {{"routine_id", "integer", "The follow-up's id"}}, {"routine_id"}));
  list.push_back(tool_definition("await_event", "Wait for an outside event and continue when it arrives.",
                                 {{"note", "string", "What you are waiting for"},
                                  {"routine_id", "integer", "Optional follow-up that ends the wait"}},
                                 {"note"}));
  list.push_back(tool_definition("list_waits", "List your open waits.", {}));
  list.push_back(tool_definition("close_wait", "Close an open wait.", {{"id", "string", "The wait's id"}}, {"id"}));
  list.push_back(
      tool_definition("memory_search", "Search your memories.", {{"query", "string", "Words to look for"}}, {"query"}));
  list.push_back(tool_definition(
      "memory_add", "Remember something for later runs.",
      {{"text", "string", "What to remember"}, {"always", "boolean", "Load it into every run"}}, {"text"}));
  if (options.ask) {
    Json approve =
        tool_definition("approve", "Ask the user whether a tool call may run.",
                        {{"tool_name", "string", "The tool"}, {"input", "object", "The tool's input"}}, {"tool_name"});
    approve["inputSchema"].erase("additionalProperties");
    list.push_back(std::move(approve));
  }
  if (options.collab) {
    list.push_back(tool_definition("list_agents", "List the other agents you can message.", {}));
    list.push_back(tool_definition("send_message", "Send a message to another agent.",
                                   {{"to", "string", "Name or id of the agent"}, {"content", "string", "The message"}},
                                   {"to", "content"}));
  }
  return list;
}

Json swarm_tool_defs() { return Json::array(); }

Json goal_tool_defs(std::string_view) { return Json::array(); }

}  // namespace pellakin::mcp
