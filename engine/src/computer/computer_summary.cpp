#include "engine/src/computer/computer_summary.hpp"

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "engine/src/computer/clip_one_line.hpp"

namespace pellakin::computer {

namespace {

std::string_view unfinished_action_phrase(std::string_view action) {
  if (action == "key") return "A key press";
  if (action == "type") return "Typing";
  if (action == "scroll" || action == "mouse_scroll") return "Scrolling";
  if (action == "open_app") return "Opening the app";
  if (action == "open_url") return "Opening the page";
  if (action == "set_value") return "Filling in a field";
  if (action == "mouse_move") return "Moving the mouse";
  if (action == "mouse_drag") return "A drag";
  return "A click";
}

std::string unfinished_target_part(std::string_view target) {
  constexpr std::string_view at = " at ";
  if (auto pos = target.find(at); pos != std::string_view::npos) {
    std::string_view coordinates = target.substr(pos + at.size());
    if (coordinates.find_first_not_of("0123456789,-") == std::string_view::npos) {
      return " in " + clip_one_line(target.substr(0, pos), 40);
    }
  }
  if (text::trim(target).empty()) return "";
  return " on " + clip_one_line(target, 60);
}

std::string unfinished_detail_part(std::string_view detail) {
  if (auto pos = detail.find(" ms={"); pos != std::string_view::npos) detail = detail.substr(0, pos);
  if (auto pos = detail.find(give_up_note); pos != std::string_view::npos) {
    detail = detail.substr(pos + give_up_note.size());
    constexpr std::string_view last = "(last: ";
    if (auto l = detail.find(last); l != std::string_view::npos) {
      detail = detail.substr(l + last.size());
      if (auto close = detail.find(')'); close != std::string_view::npos) detail = detail.substr(0, close);
    }
  }
  if (auto end = detail.find_first_of("\n."); end != std::string_view::npos) detail = detail.substr(0, end);
  return clip_one_line(detail, 90);
}

}  // namespace

std::optional<std::string> computer_use_sentence(const ComputerLogRow& row) {
  std::string_view outcome;
  if (row.decision == "failed") {
    outcome = "failed";
  } else if (row.decision == "refused") {
    outcome = "was refused";
  } else if (row.decision == "expired") {
    outcome = "got no answer";
  } else {
    return std::nullopt;
  }
  std::string detail = unfinished_detail_part(row.detail);
  std::string head = fmt::format("Didn't finish: {}{} {}", unfinished_action_phrase(row.action), unfinished_target_part(row.target), outcome);
  if (detail.empty() || detail.starts_with("ms=")) return head + ".";
  return fmt::format("{}: {}.", head, detail);
}

std::optional<ComputerLogRow> newest_computer_action(sqlite::Database& db, std::string_view agent_id, int64_t task_id) {
  auto st = db.query(
      "SELECT action, target, decision, detail FROM computer_log WHERE agent_id = ?1 AND task_id = ?2 "
      "AND class <> 'read' ORDER BY id DESC LIMIT 1",
      agent_id, task_id);
  if (!st) return std::nullopt;
  auto found = st->step();
  if (!found || !*found) return std::nullopt;
  return ComputerLogRow{st->text(0), st->text(1), st->text(2), st->text(3)};
}

std::optional<std::string> summarize_computer_use(core::Core& core, std::string_view agent_id, int64_t task_id) {
  auto row = core.with_db([&](sqlite::Database& db) { return newest_computer_action(db, agent_id, task_id); });
  if (!row) return std::nullopt;
  return computer_use_sentence(*row);
}

}  // namespace pellakin::computer
