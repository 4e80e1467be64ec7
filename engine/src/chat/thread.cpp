#include "engine/src/chat/thread.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json_fields.hpp"
#include "base/sqlite/row_values.hpp"

namespace pellakin::chat {
namespace {

using json::fields::value_or_null;

bool is_i64(const Json& v) {
  return v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX);
}

Result<std::optional<int64_t>> read_opt_i64(const Json& v) {
  if (v.is_null()) return std::optional<int64_t>();
  if (!is_i64(v)) return fail(json::invalid_type(v, "i64"));
  return std::optional<int64_t>(v.get<int64_t>());
}

}  // namespace

Result<BranchFrom> parse_branch_from(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  BranchFrom b;
  if (v->is_array()) {
    if (v->size() >= 1) {
      auto t = read_opt_i64((*v)[0]);
      if (!t) return std::unexpected(t.error());
      b.thread_id = *t;
    }
    if (v->size() >= 2) {
      if (!is_i64((*v)[1])) return fail(json::invalid_type((*v)[1], "i64"));
      b.message_id = (*v)[1].get<int64_t>();
    }
    if (v->size() != 2) return failf("invalid length {}, expected struct BranchFrom with 2 elements", v->size());
    return b;
  }
  if (!v->is_object()) return fail(json::invalid_type(*v, "struct BranchFrom"));
  bool have_message = false;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.key() == "threadId") {
      auto t = read_opt_i64(it.value());
      if (!t) return std::unexpected(t.error());
      b.thread_id = *t;
    } else if (it.key() == "messageId") {
      if (!is_i64(it.value())) return fail(json::invalid_type(it.value(), "i64"));
      b.message_id = it.value().get<int64_t>();
      have_message = true;
    }
  }
  if (!have_message) return fail("missing field `messageId`");
  return b;
}

Json branch_from_json(const BranchFrom& b) {
  Json o = Json::object();
  o["threadId"] = value_or_null(b.thread_id);
  o["messageId"] = b.message_id;
  return o;
}

const std::string_view THREAD_COLUMNS =
    "id, agent_id, title, title_source, archived, created_at, updated_at, branch_from, "
    "(SELECT COALESCE((SELECT c.unread FROM chat_reads c WHERE c.agent_id = threads.agent_id AND "
    "c.thread_key = threads.id), 0)), worktree_path, branch, base_ref, workspace_state, workspace_error, interaction";

sqlite::Result<Thread> thread_from_row(const sqlite::Statement& st) {
  Thread t;
  sqlite::row::Reader r{st, std::nullopt};
  std::optional<std::string> branch_from;
  r(t.id, sqlite::row::integer, 0);
  r(t.agent_id, sqlite::row::text, 1);
  r(t.title, sqlite::row::text, 2);
  r(t.title_source, sqlite::row::text, 3);
  r(t.archived, sqlite::row::flag, 4);
  r(t.created_at, sqlite::row::integer, 5);
  r(t.updated_at, sqlite::row::integer, 6);
  r(branch_from, sqlite::row::opt_text, 7);
  r(t.unread, sqlite::row::integer, 8);
  r(t.worktree_path, sqlite::row::opt_text, 9);
  r(t.branch, sqlite::row::opt_text, 10);
  r(t.base_ref, sqlite::row::opt_text, 11);
  r(t.workspace_state, sqlite::row::text, 12);
  r(t.workspace_error, sqlite::row::opt_text, 13);
  r(t.interaction, sqlite::row::text, 14);
  if (r.error) return std::unexpected(*r.error);
  if (branch_from) {
    if (auto b = parse_branch_from(*branch_from)) t.branch_from = *b;
  }
  return t;
}

Json thread_json(const Thread& t) {
  Json o = Json::object();
  o["id"] = t.id;
  o["agentId"] = t.agent_id;
  o["title"] = t.title;
  o["titleSource"] = t.title_source;
  o["archived"] = t.archived;
  o["createdAt"] = t.created_at;
  o["updatedAt"] = t.updated_at;
  o["branchFrom"] = t.branch_from ? branch_from_json(*t.branch_from) : Json(nullptr);
  o["unread"] = t.unread;
  Json ws = Json::object();
  ws["state"] = t.workspace_state;
  ws["path"] = value_or_null(t.worktree_path);
  ws["branch"] = value_or_null(t.branch);
  ws["baseRef"] = value_or_null(t.base_ref);
  ws["error"] = value_or_null(t.workspace_error);
  ws["interaction"] = t.interaction;
  ws["dirty"] = value_or_null(t.dirty);
  o["workspace"] = std::move(ws);
  return o;
}

std::string write_thread_json(const Thread& t) { return json::write(thread_json(t)); }

}  // namespace pellakin::chat
