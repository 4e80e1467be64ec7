#include "engine/src/chat/task_extras.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/json/json_fields.hpp"
#include "base/record/record_fields.hpp"

namespace pellakin::chat {
namespace {

using record::Field;

constexpr Field<Subagent> subagent_fields[] = {
    Field<Subagent>{"id", &Subagent::id}.must(),       Field<Subagent>{"title", &Subagent::title}.must(),
    Field<Subagent>{"state", &Subagent::state}.must(), Field<Subagent>{"steps", &Subagent::steps}.must(),
    {"durationMs", &Subagent::duration_ms},
};
constexpr Field<TodoItem> todo_fields[] = {Field<TodoItem>{"text", &TodoItem::text}.must(),
                                           Field<TodoItem>{"state", &TodoItem::state}.must()};

Status read_subagent(const Json& v, Subagent& s) {
  return record::json_reader<Subagent>("Subagent", s, subagent_fields, json::fields::ArrayForm::every_field).read(v);
}

Status read_todo(const Json& v, TodoItem& t) {
  return record::json_reader<TodoItem>("TodoItem", t, todo_fields, json::fields::ArrayForm::every_field).read(v);
}

template <class T, class F>
std::optional<std::vector<T>> read_stored_list(std::string_view text, F&& read_one) {
  auto value = json::fields::parse_text(text);
  if (!value) return std::nullopt;
  std::vector<T> out;
  if (!json::fields::read_list(*value, out, read_one)) return std::nullopt;
  return out;
}

// The one column of the task's row; nothing when there is no row or the column is NULL.
Result<std::optional<std::string>> stored_column(core::Core& core, std::string_view sql, int64_t task_id) {
  return core.with_db([&](sqlite::Database& db) -> Result<std::optional<std::string>> {
    auto value = db.query_value<std::optional<std::string>>(sql, task_id);
    if (!value) return std::unexpected(value.error().message);
    if (!*value) return std::optional<std::string>();
    return std::move(**value);
  });
}

}  // namespace

Json subagent_json(const Subagent& s) { return record::to_json<Subagent>(s, subagent_fields); }

Json todo_item_json(const TodoItem& t) { return record::to_json<TodoItem>(t, todo_fields); }

std::optional<std::vector<Subagent>> read_subagent_list(std::string_view text) {
  return read_stored_list<Subagent>(text, read_subagent);
}

std::optional<std::vector<TodoItem>> read_todo_list(std::string_view text) {
  return read_stored_list<TodoItem>(text, read_todo);
}

Result<std::string> list_subagents(core::Core& core, int64_t task_id) {
  auto stored = stored_column(core, "SELECT subagents FROM task_extras WHERE task_id = ?1", task_id);
  if (!stored) return std::unexpected(stored.error());
  Json out = Json::array();
  if (*stored) {
    for (const auto& s : read_subagent_list(**stored).value_or(std::vector<Subagent>{})) out.push_back(subagent_json(s));
  }
  return json::write(out);
}

Result<std::string> get_todos(core::Core& core, int64_t task_id) {
  auto stored = stored_column(core, "SELECT todos FROM task_extras WHERE task_id = ?1", task_id);
  if (!stored) return std::unexpected(stored.error());
  auto list = *stored ? read_todo_list(**stored) : std::nullopt;
  if (!list) return std::string("null");
  Json items = Json::array();
  for (const auto& t : *list) items.push_back(todo_item_json(t));
  return json::write(Json{{"taskId", task_id}, {"items", items}});
}

}  // namespace pellakin::chat
