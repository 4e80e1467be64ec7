#include "engine/src/chat/history_pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "engine/src/chat/message_store.hpp"
#include "engine/src/run/task.hpp"

namespace pellakin::chat {
namespace {

sqlite::Result<void> read_tasks(sqlite::Statement& st, std::vector<run::Task>& out) {
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto task = run::map_task_row(st);
    if (!task) return std::unexpected(task.error());
    out.push_back(std::move(*task));
  }
}

}  // namespace

int64_t history_page_size(std::optional<int64_t> limit) {
  return limit ? std::clamp<int64_t>(*limit, 1, kMaxPageSize) : kDefaultPageSize;
}

Result<TaskPage> list_tasks_page(core::Core& core, const std::string& agent_id, std::optional<int64_t> thread_id,
                                 std::optional<int64_t> before, std::optional<int64_t> limit) {
  const int64_t size = history_page_size(limit);
  auto tasks = core.with_db([&](sqlite::Database& db) -> sqlite::Result<std::vector<run::Task>> {
    std::vector<run::Task> out;
    auto page = db.query(fmt::format("SELECT {} FROM tasks WHERE agent_id = ?1 AND (?2 IS NULL OR thread_id = ?2) "
                                     "AND status != 'queued' AND (?3 IS NULL OR id < ?3) ORDER BY id DESC LIMIT ?4",
                                     run::TASK_COLUMNS),
                         agent_id, thread_id, before, size);
    if (!page) return std::unexpected(page.error());
    if (auto r = read_tasks(*page, out); !r) return std::unexpected(r.error());
    std::reverse(out.begin(), out.end());
    if (before) return out;
    auto queued = db.query(fmt::format("SELECT {} FROM tasks WHERE agent_id = ?1 AND (?2 IS NULL OR thread_id = ?2) "
                                       "AND status = 'queued' ORDER BY queue_order, id",
                                       run::TASK_COLUMNS),
                           agent_id, thread_id);
    if (!queued) return std::unexpected(queued.error());
    if (auto r = read_tasks(*queued, out); !r) return std::unexpected(r.error());
    return out;
  });
  if (!tasks) return std::unexpected(tasks.error().message);
  TaskPage page;
  page.tasks = tasks->size();
  page.json = "[";
  for (std::size_t i = 0; i < tasks->size(); ++i) {
    if (i) page.json += ',';
    run::write_task_json((*tasks)[i], page.json);
  }
  page.json += ']';
  return page;
}

sqlite::Result<std::vector<Message>> load_message_page(sqlite::Database& db, const std::string& agent_id,
                                                       std::optional<int64_t> thread_id,
                                                       std::optional<int64_t> before, int64_t page_size) {
  auto st = db.query(fmt::format("SELECT {0} FROM (SELECT {0} FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 "
                                 "AND id < COALESCE(?3, 9223372036854775807) ORDER BY id DESC LIMIT ?4) ORDER BY id",
                                 MESSAGE_COLUMNS),
                     agent_id, thread_id, before, page_size);
  if (!st) return std::unexpected(st.error());
  std::vector<Message> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto message = map_message_row(*st);
    if (!message) return std::unexpected(message.error());
    out.push_back(std::move(*message));
  }
  if (auto loaded = load_attachments(db, agent_id, out); !loaded) return std::unexpected(sqlite::Error{0, loaded.error()});
  return out;
}

Result<std::string> list_messages_page(core::Core& core, const std::string& agent_id,
                                       std::optional<int64_t> thread_id, std::optional<int64_t> before,
                                       std::optional<int64_t> limit) {
  auto messages = core.with_db(
      [&](sqlite::Database& db) { return load_message_page(db, agent_id, thread_id, before, history_page_size(limit)); });
  if (!messages) return std::unexpected(messages.error().message);
  std::string out = "[";
  for (std::size_t i = 0; i < messages->size(); ++i) {
    if (i) out += ',';
    out += json::write(write_message_json((*messages)[i]));
  }
  out += ']';
  return out;
}

}  // namespace pellakin::chat
