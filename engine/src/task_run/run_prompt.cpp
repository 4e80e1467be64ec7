#include "engine/src/task_run/run_prompt.hpp"

#include <fmt/format.h>

#include <variant>

#include "base/sqlite/one_commit.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/pipeline/run_prompt_texts.hpp"
#include "engine/src/pipeline/run_queries.hpp"
#include "engine/src/pipeline/steer.hpp"
#include "engine/src/run/provider_lookup.hpp"
#include "engine/src/run/route_turn.hpp"
#include "engine/src/workflows/routines.hpp"

namespace pellakin::task_run {
namespace {

bool routine_is_quiet(core::Core& core, std::optional<int64_t> routine_id) {
  if (!routine_id) return false;
  auto routine = core.with_db([&](sqlite::Database& db) { return workflows::read_routine(db, *routine_id); });
  return routine && *routine && (*routine)->quiet;
}

std::string listed_text(const std::string& prompt, const std::vector<chat::Attachment>& attachments,
                        const std::filesystem::path& data_dir) {
  if (attachments.empty()) return prompt;
  std::string text = text::trim(prompt).empty() ? std::string("Attached files:") : prompt + "\n\nAttached files:";
  for (const auto& a : attachments) {
    text += fmt::format("\n- {} ({}, {} bytes)", chat::attachment_file_path(data_dir, a).string(), a.mime, a.size);
  }
  return text;
}

bool is_endpoint(core::Core& core, std::string_view provider) {
  auto spec = run::get_provider_spec(core, provider);
  return spec && std::holds_alternative<providers::EndpointProvider>(*spec);
}

// The brevity block is due: written to saver_state first, and only a written row sends it.
bool brevity_block_due(core::Core& core, const run::Task& task, const agent::Agent& agent, std::string_view level) {
  const int64_t thread_key = task.thread_id.value_or(0);
  const bool fresh_conversation = !agent.session_id || agent.session_id->empty() || is_endpoint(core, agent.provider);
  return core.with_db([&](sqlite::Database& db) {
    auto position = db.query_value<int64_t>(
        "SELECT COUNT(*) FROM tasks WHERE agent_id = ?1 AND thread_id IS ?2 AND id <= ?3", agent.id, task.thread_id,
        task.id);
    if (!position || !*position) return false;
    auto st = db.prepare("SELECT level, sent_count FROM saver_state WHERE agent_id = ?1 AND thread_key = ?2");
    if (!st) return false;
    auto row = read_saver_state(*st, agent.id, thread_key);
    if (!row) return false;
    if (!fresh_conversation && !saver_resend_due(*row, level, **position)) return false;
    auto written = db.execute(
        "INSERT INTO saver_state (agent_id, thread_key, level, sent_count) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (agent_id, thread_key) DO UPDATE SET level = excluded.level, sent_count = excluded.sent_count",
        agent.id, thread_key, level, **position);
    return written.has_value();
  });
}

}  // namespace

bool record_brevity_level(core::Core& core, sqlite::Database& db, const run::Task& task, const agent::Agent& agent) {
  const bool no_savers =
      task.prompt == "/compact" || run::is_warm_ping_run(task) || task.prompt == pipeline::MEMORY_REVIEW_PROMPT;
  const std::string level = no_savers ? std::string("off") : agent.savers.brevity;
  (void)db.execute("UPDATE tasks SET saver_brevity = ?2 WHERE id = ?1", task.id, level);
  return level == "brief" && brevity_block_due(core, task, agent, level);
}

rt::Task<RunPrompt> assemble_run_prompt(core::CorePtr core, run::Task task, agent::Agent agent, bool claude,
                                        std::optional<bool> brevity_due) {
  RunPrompt out;
  auto loaded = core->with_db([&](sqlite::Database& db) { return chat::load_task_attachments(db, task.id); });
  std::vector<chat::Attachment> attachments = loaded ? std::move(*loaded) : std::vector<chat::Attachment>{};

  const bool memory_review = task.prompt == pipeline::MEMORY_REVIEW_PROMPT;
  out.quiet = routine_is_quiet(*core, task.routine_id) || memory_review;

  std::string text = listed_text(task.prompt, attachments, core->data_dir);
  if (!claude && pipeline::thread_interaction_is_plan(*core, task.thread_id))
    text = fmt::format("{}\n\n{}", pipeline::PLAN_MODE_TEXT, text);
  if (out.quiet) text += fmt::format("\n\n{}", pipeline::NO_UPDATE_TEXT);

  if (!brevity_due) {
    // The level and the standing block's record are one commit.
    brevity_due = core->with_db([&](sqlite::Database& db) {
      return sqlite::in_one_commit(db, [&](sqlite::Database& d) { return record_brevity_level(*core, d, task, agent); });
    });
  }
  if (*brevity_due) {
    text += fmt::format("\n\n{}\n{}", pipeline::BRIEF_STANDING_TEXT[0], pipeline::BRIEF_STANDING_TEXT[1]);
  }
  if (task.source == "voice") text += fmt::format("\n\n{}", pipeline::VOICE_REPLY_TEXT);

  if (claude) {
    std::vector<std::string> images;
    for (const auto& a : attachments) {
      if (a.kind == "image" && a.size <= max_image_bytes)
        images.push_back(chat::attachment_file_path(core->data_dir, a).string());
    }
    auto building = pipeline::steer_line_with_images(text, std::move(images));
    out.user_line = co_await std::move(building);
    if (!attachments.empty()) {
      if (auto dir = chat::attachments_dir(core->data_dir, agent.id)) out.attachments_dir = dir->string();
    }
  }
  out.text = std::move(text);
  if (task.thread_id) {
    auto channel = core->with_db([&](sqlite::Database& db) {
      return db.query_value<std::optional<int64_t>>("SELECT channel_id FROM threads WHERE id = ?1", *task.thread_id);
    });
    if (channel && *channel) out.channel_id = **channel;
  }
  co_return out;
}

turn::TurnInput turn_input_of(const RunPrompt& prompt) {
  turn::TurnInput input;
  input.channel = prompt.channel_id;
  input.prompt = prompt.text;
  input.user_line = prompt.user_line;
  input.folder = prompt.attachments_dir;
  input.no_update = prompt.quiet;
  return input;
}

Result<std::optional<SaverRow>> read_saver_state(sqlite::Statement& st, std::string_view agent_id, int64_t thread_key) {
  st.reset();
  if (auto r = st.bind_all(std::string(agent_id), thread_key); !r) return std::unexpected(r.error().message);
  auto row = st.step();
  if (!row) return std::unexpected(row.error().message);
  if (!*row) return std::optional<SaverRow>();
  return std::optional<SaverRow>(SaverRow{st.text(0), st.int64(1)});
}

bool saver_resend_due(const std::optional<SaverRow>& row, std::string_view level, int64_t turn) {
  if (!row) return true;
  if (row->first != level) return true;
  return turn - row->second > 7;
}

}  // namespace pellakin::task_run
