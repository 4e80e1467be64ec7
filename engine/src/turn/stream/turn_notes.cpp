#include "engine/src/turn/stream/turn_notes.hpp"

#include "engine/src/run/task_live_record.hpp"

namespace pellakin::turn {

void note_line_stats(core::Core& core, int64_t task_id, const ParsedLine& line) {
  if (!line.tool_activity.empty()) {
    std::vector<run::ToolEntry> entries;
    entries.reserve(line.tool_activity.size());
    for (const auto& activity : line.tool_activity) {
      using Kind = run::ToolEntry::Kind;
      if (const auto* c = std::get_if<CommandRun>(&activity)) {
        entries.push_back({Kind::command, c->tool_use_id, c->command});
      } else if (const auto* f = std::get_if<FileEdit>(&activity)) {
        entries.push_back({Kind::file_write, std::nullopt, f->path});
      } else if (const auto* o = std::get_if<ToolOutput>(&activity)) {
        entries.push_back({Kind::output, o->tool_use_id, o->output});
      }
    }
    run::note_tool_entries(core, task_id, std::move(entries));
  }
  if (!line.denials.empty()) {
    std::vector<run::BlockedCall> denials;
    for (const auto& d : line.denials) denials.push_back({d.tool, d.command});
    run::note_turn_denials_and_context(core, task_id, std::move(denials), std::nullopt, std::nullopt);
  }
}

}  // namespace pellakin::turn
