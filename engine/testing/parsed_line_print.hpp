#pragma once
// Tests only: readable failure output for ParsedLine comparisons in the reader tests. In the
// record's namespace, where gtest finds PrintTo.
#include <ostream>
#include <sstream>

#include "engine/src/turn/stream/line_record.hpp"

namespace pellakin::turn {

template <class T>
void print_opt(std::ostream& os, const char* name, const std::optional<T>& v) {
  if (v) os << " " << name << "=" << *v;
}

inline void PrintTo(const ParsedLine& p, std::ostream* os) {
  auto& o = *os;
  o << "{";
  print_opt(o, "session", p.session_id);
  print_opt(o, "text_delta", p.text_delta);
  print_opt(o, "thinking", p.thinking_delta);
  print_opt(o, "replayed", p.replayed_user_text);
  print_opt(o, "context_tokens", p.context_tokens);
  print_opt(o, "result_context_tokens", p.result_context_tokens);
  print_opt(o, "context_window", p.context_window);
  if (p.message_start) o << " message_start";
  if (p.block_stop) o << " block_stop";
  if (p.finished) o << " finished";
  if (p.failed) o << " failed";
  if (p.used_network_tool) o << " network";
  for (const auto& m : p.messages) {
    o << " msg[" << m.role << "|" << m.content;
    if (m.step) o << "|" << m.step->kind << "/" << m.step->name << "/" << m.step->status;
    if (m.tool_use_id) o << "|id=" << *m.tool_use_id;
    o << "]";
  }
  for (const auto& a : p.tool_activity) {
    if (auto* c = std::get_if<CommandRun>(&a)) o << " command[" << c->tool_use_id.value_or("-") << "|" << c->command << "]";
    if (auto* f = std::get_if<FileEdit>(&a)) o << " edit[" << f->path << "]";
    if (auto* t = std::get_if<ToolOutput>(&a)) o << " output[" << t->tool_use_id.value_or("-") << "|" << t->output.size() << "B]";
  }
  for (const auto& r : p.tool_results) o << " result[" << r.tool_use_id << (r.is_error ? "|error" : "") << "]";
  for (const auto& e : p.subagent_events) o << " subagent#" << e.index();
  for (const auto& d : p.denials) o << " denial[" << d.tool << "|" << d.command.value_or("-") << "]";
  for (const auto& w : p.rate_windows) {
    o << " window[" << w.name << "|" << (w.utilization ? std::to_string(*w.utilization) : "-") << "|"
      << (w.resets_at_ms ? std::to_string(*w.resets_at_ms) : "-") << (w.rejected ? "|rejected" : "") << "]";
  }
  if (p.todos) {
    o << " todos[";
    for (const auto& t : *p.todos) o << t.state << ":" << t.text << ";";
    o << "]";
  }
  if (p.usage) o << " usage(in=" << p.usage->input_tokens << " out=" << p.usage->output_tokens << ")";
  if (p.message_usage) o << " message_usage";
  if (p.compaction) o << " compaction(" << p.compaction->before << "->" << p.compaction->after << ")";
  o << " }";
}

}  // namespace pellakin::turn
