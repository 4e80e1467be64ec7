#include "engine/src/turn/turn_reply.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/chat/message_store.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/turn/stream/end_texts.hpp"
#include "engine/src/turn/stream/stream_redact.hpp"

namespace pellakin::turn {

TurnReply::TurnReply(core::Core& core, run::Task task, std::shared_ptr<const std::vector<std::string>> known_values,
                     bool no_update_flag)
    : hold_{std::string(), no_update_flag},
      core_(core),
      task_(std::move(task)),
      known_values_(known_values ? std::move(known_values) : std::make_shared<const std::vector<std::string>>()),
      no_update_flag_(no_update_flag) {}

std::string mask_known_values(const std::vector<std::string>& values, std::string_view text, std::size_t min_length) {
  std::string out(text);
  for (const auto& value : values) {
    if (value.size() < min_length || value.empty()) continue;
    std::string next;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = out.find(value, pos)) != std::string::npos; pos = hit + value.size()) {
      next.append(out, pos, hit - pos);
      next.append(known_value_mask);
    }
    if (pos == 0) continue;
    next.append(out, pos);
    out = std::move(next);
  }
  return out;
}

std::vector<std::string> provider_secret_values(const std::map<std::string, std::string>& env) {
  std::vector<std::string> values;
  for (const auto& [name, value] : env) values.push_back(value);
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return values;
}

void emit_masked_delta(TurnReply& reply, std::string_view text) {
  std::string masked = mask_known_values(*reply.known_values_, text, 8);
  emit_delta_event(reply.core_, reply.task_, masked);
}

void append_turn_text(TurnReply& reply, std::string_view piece) {
  reply.answer_.append(piece);
  auto released = redact_stream_chunk(reply.pending_, piece);
  if (!released) return;
  if (auto shown = hold_no_update(reply.hold_, *released)) emit_masked_delta(reply, *shown);
}

void flush_turn_reply(TurnReply& reply) {
  if (!reply.pending_.empty()) {
    std::string rest = rt::redact_secrets(std::exchange(reply.pending_, std::string()));
    if (auto shown = hold_no_update(reply.hold_, rest)) emit_masked_delta(reply, *shown);
  }
  reply.hold_ = NoUpdateHold{std::string(), reply.no_update_flag_};
  std::string answer = std::exchange(reply.answer_, std::string());
  if (text::trim(answer).empty()) return;
  std::string masked = mask_known_values(*reply.known_values_, answer, 8);
  auto [role, content] = routine_no_update_message(reply.no_update_flag_, "assistant", masked);
  reply.unsaved_.store(reply.core_, reply.task_, std::move(role), std::move(content));
}

void post_turn_note(TurnReply& reply, std::string_view text) {
  flush_turn_reply(reply);
  std::string masked = mask_known_values(*reply.known_values_, text, 4);
  reply.unsaved_.store(reply.core_, reply.task_, "system", std::move(masked));
}

}  // namespace pellakin::turn
