#include "engine/src/acp/acp_messages.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/acp/acp_files.hpp"
#include "engine/src/acp/acp_permissions.hpp"
#include "engine/src/acp/acp_walled_files.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/turn/stream/line_record.hpp"

namespace pellakin::acp {
namespace {

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<uint64_t> count_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

rt::Task<void> answer(AcpClient& client, const Json& id, Json result) {
  Json line = Json::object();
  line["id"] = id;
  line["jsonrpc"] = "2.0";
  line["result"] = std::move(result);
  (void)co_await acp_send_line(client, line);
}

rt::Task<void> refuse(AcpClient& client, const Json& id, int64_t code, std::string message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::move(message);
  Json line = Json::object();
  line["id"] = id;
  line["jsonrpc"] = "2.0";
  line["error"] = std::move(error);
  (void)co_await acp_send_line(client, line);
}

void handle_usage_update(AcpClient& client, const Json& update) {
  if (const Json* cost = member(update, "cost"); cost && cost->is_object()) {
    bool currency_ok = true;
    if (const Json* cur = member(*cost, "currency"); cur && cur->is_string()) {
      currency_ok = text::ascii_lower(cur->get<std::string>()) == "usd";
    }
    const Json* amount = member(*cost, "amount");
    if (currency_ok && amount && amount->is_number()) {
      double value = amount->get<double>();
      if (client.loading) {
        client.usage.replay_cost_seen = true;
        client.usage.replay_cost = value;
      } else {
        client.usage.live_cost_seen = true;
        client.usage.live_cost = value;
      }
    }
  }
  if (client.loading) return;
  const Json* used = member(update, "used");
  const Json* size = member(update, "size");
  if (used && size && used->is_number_integer() && size->is_number_integer()) {
    client.usage.context_seen = true;
    client.usage.context_used = used->get<int64_t>();
    client.usage.context_size = size->get<int64_t>();
  }
}

void post_note_line(AcpClient& client, std::string_view text) {
  acp_post_tool_note(client.reply, turn::first_nonempty_line(text));
}

void handle_tool_update(AcpClient& client, const Json& update, bool is_call) {
  auto id = string_member(update, "toolCallId");
  if (!id) return;
  const Json* status = member(update, "status");
  bool final_state = false;
  if (status && status->is_string()) {
    auto s = status->get<std::string>();
    final_state = s == "completed" || s == "failed";
    if (final_state) {
      client.tools_in_flight.erase(*id);
    } else {
      client.tools_in_flight.insert(*id);
    }
  } else if (is_call) {
    client.tools_in_flight.insert(*id);
  }
  std::optional<std::string> title;
  for (const char* key : {"title", "name", "kind"}) {
    auto v = string_member(update, key);
    if (v && !blank(*v)) {
      title = std::move(v);
      break;
    }
  }
  std::string note = title.value_or("tool");
  bool pending_is_this = client.pending_tool_note && client.pending_tool_note->id == *id;
  if (!pending_is_this) {
    if (!is_call && !title) return;
    if (!client.seen_tool_calls.insert(*id).second) return;
    acp_flush_tool_note(client);
    const Json* raw = member(update, "rawInput");
    bool empty_input = raw && raw->is_object() && raw->empty();
    if (is_call && !final_state && empty_input) {
      client.pending_tool_note = PendingToolNote{*id, note};
    } else {
      post_note_line(client, note);
    }
    return;
  }
  if (!is_call && title) {
    client.pending_tool_note.reset();
    post_note_line(client, *title);
    return;
  }
  if (final_state) acp_flush_tool_note(client);
}

rt::Task<void> read_text_file(AcpClient& client, const Json& id, const Json& params) {
  std::string path = string_member(params, "path").value_or("");
  auto line = count_member(params, "line");
  auto limit = count_member(params, "limit");
  std::vector<std::string> roots{client.agent.workspace};
  auto attachments = chat::attachments_dir(client.core->data_dir, client.agent.id);
  if (attachments) roots.push_back(attachments->string());
  // The file, and the walls it is read in where the agent's runs are walled: its own
  // attachments, which its run reads anyway, are the engine's to read.
  struct Plan {
    std::expected<std::string, FileError> target;
    Result<std::optional<process::Command>> walls = std::optional<process::Command>{};
  };
  auto plan_job = [&] {
    Plan plan{acp_read_target(roots, path)};
    const bool attachment =
        plan.target && attachments && sandbox::path_within(*plan.target, sandbox::canonicalize_lenient(attachments->string()));
    if (plan.target && !attachment) plan.walls = acp_file_walls(*client.core, client.agent);
    return plan;
  };
  auto plan = co_await rt::run_blocking(plan_job);
  if (!plan) {
    co_await refuse(client, id, error_internal, plan.error());
    co_return;
  }
  if (!plan->target) {
    co_await refuse(client, id, plan->target.error().code, plan->target.error().message);
    co_return;
  }
  if (!plan->walls) {
    co_await refuse(client, id, error_internal, plan->walls.error());
    co_return;
  }
  std::expected<std::string, FileError> read = std::unexpected(FileError{});
  if (*plan->walls) {
    auto bytes = co_await walled_read(std::move(**plan->walls), client.agent.workspace, *plan->target);
    read = bytes ? acp_text_lines(std::move(*bytes), line, limit) : std::unexpected(std::move(bytes.error()));
  } else {
    auto job = [&] { return acp_read_text_file(roots, path, line, limit); };
    auto host = co_await rt::run_blocking(job);
    if (!host) {
      co_await refuse(client, id, error_internal, host.error());
      co_return;
    }
    read = std::move(*host);
  }
  if (!read) {
    co_await refuse(client, id, read.error().code, read.error().message);
    co_return;
  }
  Json result = Json::object();
  result["content"] = std::move(*read);
  co_await answer(client, id, std::move(result));
}

rt::Task<void> write_text_file(AcpClient& client, const Json& id, const Json& params) {
  std::string path = string_member(params, "path").value_or("");
  std::string content = string_member(params, "content").value_or("");
  const std::string& access = client.agent.access;
  const std::string workspace = client.agent.workspace;
  if (access == "readonly") {
    co_await refuse(client, id, error_internal, "This agent has read-only access");
    co_return;
  }
  if (access == "ask" && !client.approved_write_paths.contains(path)) {
    auto check = [&] { return acp_write_target(workspace, path); };
    auto target = co_await rt::run_blocking(check);
    if (!target) {
      co_await refuse(client, id, error_internal, target.error());
      co_return;
    }
    if (!*target) {
      co_await refuse(client, id, error_internal, target->error().message);
      co_return;
    }
    PermissionVerdict verdict = PermissionVerdict::Cancel;
    if (!client.cancelling) {
      approvals::ApprovalRequest request;
      request.kind = "file";
      request.title = "Write file";
      request.detail = path;
      auto decision = ask_owner_for_agent_action(*client.core, client.agent.id, client.task.id, std::move(request));
      verdict = co_await wait_owner_answer(std::move(decision), client);
    }
    if (verdict != PermissionVerdict::Allow) {
      co_await refuse(client, id, error_internal, "The write was not approved");
      co_return;
    }
  }
  // Where the agent's runs are walled the write is made in the same walls: held names stay held,
  // and a file with another name gets a copy of its own.
  auto walls_job = [&]() -> Result<std::optional<process::Command>> {
    if (auto target = acp_write_target(workspace, path); !target) return fail(target.error().message);
    return acp_file_walls(*client.core, client.agent);
  };
  auto walls = co_await rt::run_blocking(walls_job);
  if (!walls) {
    co_await refuse(client, id, error_internal, walls.error());
    co_return;
  }
  std::expected<void, FileError> done;
  if (*walls) {
    done = co_await walled_write(std::move(**walls), workspace, path, content);
  } else {
    auto job = [&] { return acp_write_text_file(workspace, path, content); };
    auto written = co_await rt::run_blocking(job);
    if (!written) {
      co_await refuse(client, id, error_internal, written.error());
      co_return;
    }
    done = std::move(*written);
  }
  if (!done) {
    co_await refuse(client, id, done.error().code, done.error().message);
    co_return;
  }
  // The protocol's result of a write is an empty object.
  co_await answer(client, id, Json::object());
}

}  // namespace

void acp_post_tool_note(turn::TurnReply& reply, std::string_view text) {
  turn::flush_turn_reply(reply);
  std::string masked = turn::mask_known_values(reply.known_values(), text, 8);
  reply.unsaved().store(reply.core(), reply.task(), "tool", std::move(masked));
}

void acp_flush_tool_note(AcpClient& client) {
  if (!client.pending_tool_note) return;
  auto note = std::move(*client.pending_tool_note);
  client.pending_tool_note.reset();
  post_note_line(client, note.title);
}

void acp_handle_session_update(AcpClient& client, const Json& params) {
  // An update that names another session than this chat's (the one being loaded, while it
  // loads) is not this chat's to show or count.
  if (const Json* named = member(params, "sessionId")) {
    const std::optional<std::string>& ours = client.loading ? client.agent.session_id : client.session_id;
    if (!named->is_string() || !ours || named->get<std::string>() != *ours) return;
  }
  const Json* update = member(params, "update");
  if (!update || !update->is_object()) return;
  auto kind = string_member(*update, "sessionUpdate");
  if (!kind) return;
  if (*kind == "usage_update") {
    handle_usage_update(client, *update);
    return;
  }
  // The history replayed while a session loads is already in the chat.
  if (client.loading) return;
  if (*kind == "agent_message_chunk") {
    const Json* content = member(*update, "content");
    if (!content) return;
    auto type = string_member(*content, "type");
    auto piece = string_member(*content, "text");
    if (!piece || type != "text") return;
    if (!blank(*piece)) client.visible_text_seen = true;
    acp_flush_tool_note(client);
    turn::append_turn_text(client.reply, *piece);
    return;
  }
  if (*kind == "tool_call") handle_tool_update(client, *update, true);
  if (*kind == "tool_call_update") handle_tool_update(client, *update, false);
}

rt::Task<Json> acp_answer_permission(AcpClient& client, const Json& params) {
  Json empty_call = Json::object();
  const Json* call_member = member(params, "toolCall");
  const Json& call = call_member && call_member->is_object() ? *call_member : empty_call;
  Json options = Json::array();
  if (const Json* o = member(params, "options"); o && o->is_array()) options = *o;
  auto kind = string_member(call, "kind");

  if (client.agent.access != "ask" || client.cancelling) {
    co_return build_permission_outcome(client.agent.access, kind, options, client.cancelling);
  }

  approvals::ApprovalRequest request;
  if (!kind) {
    request.kind = "other";
  } else if (*kind == "edit" || *kind == "move" || *kind == "delete") {
    request.kind = "file";
  } else if (*kind == "execute") {
    request.kind = "command";
  } else {
    request.kind = "tool";
  }
  const Json* raw = member(call, "rawInput");
  if (auto command = raw ? string_member(*raw, "command") : std::nullopt) {
    request.detail = *command;
  } else if (const Json* locations = member(call, "locations");
             locations && locations->is_array() && !locations->empty() && string_member((*locations)[0], "path")) {
    request.detail = *string_member((*locations)[0], "path");
  } else if (raw && !raw->is_null()) {
    request.detail = json::write_sorted(*raw);
  }
  auto title = string_member(call, "title");
  request.title = title && !blank(*title) ? *title : "Tool call";
  // A file request's rule stays within the work folder: the approvals derive it from the path.
  if (request.kind != "file" && kind) request.rule_kind = *kind;

  auto decision = ask_owner_for_agent_action(*client.core, client.agent.id, client.task.id, std::move(request));
  PermissionVerdict verdict = co_await wait_owner_answer(std::move(decision), client);
  switch (verdict) {
    case PermissionVerdict::Allow:
      if (kind == "edit") {
        if (const Json* locations = member(call, "locations"); locations && locations->is_array()) {
          for (const auto& location : *locations) {
            if (auto path = string_member(location, "path")) client.approved_write_paths.insert(*path);
          }
        }
      }
      co_return build_permission_outcome("full", std::nullopt, options, false);
    case PermissionVerdict::Cancel:
      co_return build_permission_outcome("full", std::nullopt, options, true);
    case PermissionVerdict::Reject:
      break;
  }
  co_return build_permission_outcome("readonly", std::nullopt, options, false);
}

rt::Task<void> acp_handle_agent_message(AcpClient& client, const Json& message) {
  std::string method = message["method"].get<std::string>();
  Json params = Json::object();
  if (auto p = message.find("params"); p != message.end()) params = *p;
  auto id_it = message.find("id");
  if (id_it == message.end() || id_it->is_null()) {
    if (method == "session/update") acp_handle_session_update(client, params);
    co_return;
  }
  Json id = *id_it;
  if (method == "fs/read_text_file") {
    co_await read_text_file(client, id, params);
  } else if (method == "fs/write_text_file") {
    co_await write_text_file(client, id, params);
  } else if (method == "session/request_permission") {
    Json outcome = co_await acp_answer_permission(client, params);
    co_await answer(client, id, std::move(outcome));
  } else {
    co_await refuse(client, id, -32601, fmt::format("Method not found: {}", method));
  }
}

}  // namespace pellakin::acp
