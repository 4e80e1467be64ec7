#include "engine/src/turn/endpoint/endpoint_turn.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/approvals/wall.hpp"
#include "engine/src/memory/memory_rows.hpp"
#include "engine/src/rt/redact.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/turn/turn_reply.hpp"
#include "base/core/clock.hpp"
#include "engine/src/turn/stream/turn_usage.hpp"
#include "engine/src/run/task_live_record.hpp"

namespace pellakin::turn {
namespace {

constexpr std::size_t memory_block_limit = 6144;

std::vector<ChatMessage> read_history(sqlite::Database& db, const run::Task& task) {
  int64_t boundary = std::numeric_limits<int64_t>::max();
  if (auto first = db.query_value<std::optional<int64_t>>("SELECT MIN(id) FROM messages WHERE task_id = ?1", task.id);
      first && *first && **first) {
    boundary = ***first;
  }
  std::vector<ChatMessage> rows;
  auto st = db.query(
      "SELECT role, content FROM messages WHERE agent_id = ?1 AND thread_id IS ?2 AND role IN ('user', 'assistant') "
      "AND id < ?3 ORDER BY id DESC LIMIT ?4",
      task.agent_id, task.thread_id, boundary, static_cast<int64_t>(endpoint_history_rows));
  if (!st) return {};
  for (;;) {
    auto has = st->step();
    if (!has) return {};
    if (!*has) break;
    if (st->is_null(0) || st->is_null(1)) return {};
    // Stored with the secrets known then: one listed since is hidden from the server too.
    rows.push_back({st->text(0), rt::redact_secrets(st->text(1))});
  }
  return {rows.rbegin(), rows.rend()};
}

}  // namespace

std::optional<std::string> endpoint_memory_block(core::Core& core, std::string_view agent_id,
                                                 const memory::WriterWithin& within) {
  auto memories = memory::list_agent_memories(core, agent_id);
  if (!memories) return std::nullopt;
  std::string block = "Memories";
  std::string notes;
  std::size_t length = block.size();
  bool any = false;
  for (const auto& m : *memories) {
    if (m.inclusion != "essential") continue;
    const bool own = memory::memory_steers(m, within);
    std::string line = memory::memory_prompt_line(m, own);
    const std::size_t heading = !own && notes.empty() ? memory::kWalledRunNotes.size() + 1 : 0;
    if (length + heading + line.size() + 1 >= memory_block_limit) break;
    length += heading + line.size() + 1;
    if (own) block += "\n" + line;
    else notes += (notes.empty() ? "\n" + std::string(memory::kWalledRunNotes) : std::string()) + "\n" + line;
    any = true;
  }
  if (!any) return std::nullopt;
  return block + notes;
}

std::vector<ChatMessage> endpoint_conversation(core::Core& core, const agent::Agent& agent, const run::Task& task,
                                               std::string_view message) {
  std::vector<std::string> parts;
  const memory::WriterWithin within = approvals::within_agent_reach(core, agent);
  if (agent.persona && !text::trim(*agent.persona).empty())
    parts.push_back(memory::persona_for_run(*agent.persona, agent.persona_writer_reach, within));
  if (auto block = endpoint_memory_block(core, agent.id, within))
    parts.push_back(*block);
  std::vector<ChatMessage> out;
  if (!parts.empty()) {
    std::string system = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) system += "\n\n" + parts[i];
    out.push_back({"system", std::move(system)});
  }
  auto history = core.with_db([&](sqlite::Database& db) { return read_history(db, task); });
  for (auto& row : history) out.push_back(std::move(row));
  out.push_back({"user", std::string(message)});
  return out;
}

namespace {

rt::Task<std::string> endpoint_turn_into(const core::CorePtr& core, const providers::EndpointProvider& provider,
                                         const agent::Agent& agent, const run::Task& task,
                                         const EndpointTurnInput& input, CancelSignal& cancel, TurnReply& reply) {

  auto url = http::parse_http_url(provider.base_url);
  if (!url) {
    post_turn_note(reply, "Invalid base URL");
    co_return "failed";
  }
  std::optional<std::string> model = agent.model ? agent.model : provider.model;
  auto key = endpoint_api_key(provider.env);
  // A key never travels in the clear beyond this machine.
  if (key && !url->secure && !is_loopback_host(url->host)) {
    post_turn_note(reply, fmt::format("{}: the API key is sent only over https or to a local http:// server ({} "
                                      "is neither)",
                                      provider.label, url->host));
    co_return "failed";
  }
  auto conversation = endpoint_conversation(*core, agent, task, input.message);

  ExchangeRequest request;
  request.label = provider.label;
  request.url = *url;
  request.path = url->path + "/chat/completions";
  request.key = key;
  request.body = chat_request_body(conversation, model);
  request.agent_id = agent.id;
  request.workspace = agent.workspace;
  request.child_path = core->child_path.snapshot();
  if (request.child_path.empty()) request.child_path = rt::discover_login_path();
  request.core = core.get();
  request.thread_id = task.thread_id;
  request.task_id = task.id;

  EndpointUsage usage;
  auto started = std::chrono::steady_clock::now();
  ExchangeOutcome outcome = co_await endpoint_exchange(request, reply, usage, cancel);

  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  TurnUsage figures;
  figures.duration_ms = elapsed.count();
  if (usage.usage_seen) {
    figures.input_tokens = usage.prompt_tokens;
    figures.output_tokens = usage.completion_tokens;
    // The run's end reads the context size and the request from the task's turn statistics.
    run::note_turn_denials_and_context(*core, task.id, {}, usage.prompt_tokens, std::nullopt);
    run::note_turn_request(*core, task.id, run::FirstUsage{false, usage.prompt_tokens, 0, 0}, std::nullopt,
                           now_unix_ms(), std::nullopt);
  }

  if (std::holds_alternative<ExchangeCancelled>(outcome)) {
    flush_turn_reply(reply);
    if (usage.usage_seen) reply.unsaved().record_usage(*core, task, figures);
    co_return "cancelled";
  }
  if (auto* failed = std::get_if<ExchangeFailed>(&outcome)) {
    post_turn_note(reply, failed->message);
    if (usage.usage_seen) reply.unsaved().record_usage(*core, task, figures);
    co_return "failed";
  }
  if (!usage.got_text) {
    post_turn_note(reply, fmt::format("{}: the model sent no text", provider.label));
    co_return "failed";
  }
  flush_turn_reply(reply);
  reply.unsaved().record_usage(*core, task, figures);
  co_return "done";
}

}  // namespace

rt::Task<std::string> endpoint_turn(const core::CorePtr& core, const providers::EndpointProvider& provider,
                                    const agent::Agent& agent, const run::Task& task, const EndpointTurnInput& input,
                                    CancelSignal& cancel) {
  auto known = std::make_shared<const std::vector<std::string>>(provider_secret_values(provider.env));
  TurnReply reply(*core, task, known, input.no_update);
  std::string outcome = co_await endpoint_turn_into(core, provider, agent, task, input, cancel, reply);
  // The answer is stored before the turn is told over, however long the database refuses it.
  co_await store_unsaved_messages(*core, task, reply.unsaved());
  co_return outcome;
}

}  // namespace pellakin::turn
