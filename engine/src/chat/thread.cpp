#include "engine/src/chat/thread.hpp"

#include <nlohmann/json.hpp>

#include "base/record/record_fields.hpp"
#include "base/sqlite/row_values.hpp"

namespace pellakin::chat {
namespace {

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

namespace {

constexpr record::Field<BranchFrom> branch_from_fields[] = {
    {"threadId", &BranchFrom::thread_id}, {"messageId", &BranchFrom::message_id}};

}  // namespace

Json branch_from_json(const BranchFrom& b) { return record::to_json<BranchFrom>(b, branch_from_fields); }

const std::string_view THREAD_COLUMNS =
    "id, agent_id, title, title_source, archived, created_at, updated_at, branch_from, "
    "(SELECT COALESCE((SELECT c.unread FROM chat_reads c WHERE c.agent_id = threads.agent_id AND "
    "c.thread_key = threads.id), 0)), worktree_path, branch, base_ref, workspace_state, workspace_error, interaction";

namespace {

Json thread_branch_from(const Thread& t) { return t.branch_from ? branch_from_json(*t.branch_from) : Json(nullptr); }
Json thread_workspace(const Thread& t);

// The thread's JSON form with the THREAD_COLUMNS column each is read from; `branchFrom` is read
// from its stored JSON (column 7) by thread_from_row.
constexpr record::Field<Thread> thread_fields[] = {
    {"id", &Thread::id, 0}, {"agentId", &Thread::agent_id, 1}, {"title", &Thread::title, 2},
    {"titleSource", &Thread::title_source, 3}, {"archived", &Thread::archived, 4},
    {"createdAt", &Thread::created_at, 5}, {"updatedAt", &Thread::updated_at, 6}, {"branchFrom", &thread_branch_from},
    {"unread", &Thread::unread, 8}, {"workspace", &thread_workspace},
};
constexpr record::Field<Thread> workspace_fields[] = {
    {"state", &Thread::workspace_state, 12}, {"path", &Thread::worktree_path, 9}, {"branch", &Thread::branch, 10},
    {"baseRef", &Thread::base_ref, 11}, {"error", &Thread::workspace_error, 13},
    {"interaction", &Thread::interaction, 14}, {"dirty", &Thread::dirty},
};

Json thread_workspace(const Thread& t) { return record::to_json<Thread>(t, workspace_fields); }

}  // namespace

sqlite::Result<Thread> thread_from_row(const sqlite::Statement& st) {
  Thread t;
  for (auto read : {record::read_row<Thread>(st, t, thread_fields), record::read_row<Thread>(st, t, workspace_fields)}) {
    if (!read) return std::unexpected(read.error());
  }
  auto branch_from = sqlite::row::opt_text(st, 7);
  if (!branch_from) return std::unexpected(branch_from.error());
  if (*branch_from) {
    if (auto b = parse_branch_from(**branch_from)) t.branch_from = *b;
  }
  return t;
}

Json thread_json(const Thread& t) { return record::to_json<Thread>(t, thread_fields); }

std::string write_thread_json(const Thread& t) { return json::write(thread_json(t)); }

}  // namespace pellakin::chat
