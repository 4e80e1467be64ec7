#include "engine/src/workflows/workflow_engine.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "base/core/clock.hpp"
#include "base/regex/regex.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/agent_record/agent_rows.hpp"
#include "engine/src/approvals/approval_expiry.hpp"
#include "engine/src/approvals/records.hpp"
#include "engine/src/approvals/truncate.hpp"
#include "engine/src/channels/channel_records.hpp"
#include "engine/src/chat/event_payloads.hpp"
#include "engine/src/chat/message_store.hpp"
#include "engine/src/chat/queue_message.hpp"
#include "engine/src/core/agents.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/desktop_notification.hpp"
#include "engine/src/core/effects.hpp"
#include "engine/src/db/settings.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/run/task.hpp"
#include "engine/src/workflows/condition_prompt.hpp"
#include "engine/src/workflows/routine_runs.hpp"
#include "engine/src/workflows/workflow_senders.hpp"
#include "engine/src/workflows/workflow_steps.hpp"
#include "engine/src/workflows/workflow_waits.hpp"

namespace pellakin::workflows {
namespace {

// What a step's transaction leaves to do once it has committed, in the order collected.
struct StepEffects {
  core::EffectBatch batch;
  std::vector<approvals::Approval> approvals;
};

struct MessageDelivery {
  int64_t step_id = 0;
  int64_t run_id = 0;
  std::string name;
  MessageBody target;
  std::string text;
  std::optional<run::TaskSender> sender;  // for an agent target: the walled run whose answer it takes
};

struct Continue {
  std::optional<std::string> node;
};
struct Halt {};
struct Deliver {
  MessageDelivery delivery;
};
struct Judge {
  JudgeRequest request;
};
struct StepError {
  std::string text;
};
using NodeOutcome = std::variant<Continue, Halt, Deliver, Judge, StepError>;

// A failing node fails its step and its run inside the step's transaction.
NodeOutcome fail_node(sqlite::Database& db, const RunGraph& g, int64_t step_id, std::string_view text) {
  if (auto r = mark_step_failed(db, step_id, g.run.id, text); !r) return StepError{r.error().message};
  return Halt{};
}

Result<bool> agent_known(sqlite::Database& db, std::string_view id) {
  auto a = agent::load_agent(db, id);
  if (!a) return fail(a.error().message);
  return a->has_value();
}

std::string judged_text(sqlite::Database& db, const RunGraph& g, const ConditionBody& c) {
  return c.source == "prev" ? g.prev : latest_step_output(db, g.run.id, c.source);
}

NodeOutcome run_agent_node(sqlite::Database& db, const RunGraph& g, const AgentBody& a, int64_t step_id,
                           StepEffects& fx, core::Core& core) {
  auto known = agent_known(db, a.agent_id);
  if (!known) return StepError{known.error()};
  if (!*known) return fail_node(db, g, step_id, "Unknown agent");
  const bool outside = is_outside_origin(g.origin);
  std::vector<std::string> keys;
  std::string prompt = expand_workflow_template(db, g, a.prompt, outside, &keys);
  if (text::trim(prompt).empty()) return fail_node(db, g, step_id, "Prompt is empty");
  auto thread = db.query_value<int64_t>("SELECT id FROM threads WHERE workflow_run_id = ?1 AND agent_id = ?2",
                                        g.run.id, a.agent_id);
  if (!thread) return StepError{thread.error().message};
  int64_t thread_id = 0;
  if (*thread) {
    thread_id = **thread;
  } else {
    auto made = db.query_value<int64_t>(
        "INSERT INTO threads (agent_id, title, title_source, hidden, workflow_run_id, created_at, updated_at) "
        "VALUES (?1, ?2, 'user', 1, ?3, ?4, ?4) RETURNING id",
        a.agent_id, fmt::format("workflow {} #{}", g.name, g.run.id), g.run.id, now_unix_ms());
    if (!made) return StepError{made.error().message};
    if (!*made) return StepError{"Could not create the workflow chat"};
    thread_id = **made;
  }
  auto message = chat::insert_message(db, a.agent_id, thread_id, "user", prompt);
  if (!message) return StepError{message.error().message};
  auto task = run::insert_task(db, a.agent_id, prompt, std::nullopt, thread_id, std::nullopt, outside,
                               piped_sender(core, db, g, keys, a.agent_id));
  if (!task) return StepError{task.error()};
  if (auto r = db.execute("UPDATE messages SET task_id = ?2 WHERE id = ?1", message->id, task->id); !r)
    return StepError{r.error().message};
  if (auto r = db.execute("UPDATE workflow_steps SET task_id = ?2, mark = ?3 WHERE id = ?1", step_id, task->id,
                          message->id);
      !r)
    return StepError{r.error().message};
  chat::queue_message_event(fx.batch, *message);
  fx.batch.add_task(a.agent_id, run::serialize_task(*task));
  return Halt{};
}

NodeOutcome run_message_node(sqlite::Database& db, const RunGraph& g, const MessageBody& m, int64_t step_id,
                             core::Core& core) {
  const bool to_agent = m.target == "agent";
  std::vector<std::string> keys;
  std::string text = expand_workflow_template(db, g, m.text, to_agent && is_outside_origin(g.origin), &keys);
  bool target_ok = (m.target == "channel" && m.channel_id) || (to_agent && m.agent_id) || m.target == "notify";
  if (!target_ok) return fail_node(db, g, step_id, "Unknown message target");
  if (text::trim(text).empty()) return fail_node(db, g, step_id, "Message is empty");
  std::optional<run::TaskSender> sender;
  if (to_agent) sender = piped_sender(core, db, g, keys, *m.agent_id);
  return Deliver{MessageDelivery{step_id, g.run.id, g.name, m, std::move(text), std::move(sender)}};
}

NodeOutcome run_approval_node(sqlite::Database& db, const RunGraph& g, const ApprovalBody& a, int64_t step_id,
                              StepEffects& fx) {
  auto known = agent_known(db, a.agent_id);
  if (!known) return StepError{known.error()};
  if (!*known) return fail_node(db, g, step_id, "Unknown agent");
  std::string title = approvals::truncate_to_string(rt::redact_secrets(expand_workflow_template(db, g, a.title)), 200);
  std::string detail = approvals::truncate_with_byte_count(rt::redact_secrets(expand_workflow_template(db, g, a.detail)));
  auto st = db.query(fmt::format("INSERT INTO approvals (agent_id, thread_id, kind, title, detail, options_json, "
                                 "created_at) VALUES (?1, NULL, 'question', ?2, ?3, ?4, ?5) RETURNING {}",
                                 approvals::APPROVAL_COLUMNS),
                     a.agent_id, title, detail, std::string(R"(["Approve","Reject"])"), now_unix_ms());
  if (!st) return StepError{st.error().message};
  auto has = st->step();
  if (!has) return StepError{has.error().message};
  if (!*has) return StepError{"Could not store the approval"};
  auto approval = approvals::map_approval_row(*st);
  if (!approval) return StepError{approval.error().message};
  if (auto rest = st->step(); !rest) return StepError{rest.error().message};
  if (auto r = db.execute("UPDATE workflow_steps SET approval_id = ?2 WHERE id = ?1", step_id, approval->id); !r)
    return StepError{r.error().message};
  if (auto r = set_step_waiting(db, step_id, g.run.id); !r) return StepError{r.error().message};
  fx.approvals.push_back(std::move(*approval));
  return Halt{};
}

NodeOutcome run_condition_node(sqlite::Database& db, const RunGraph& g, const WorkflowNode& node,
                               const ConditionBody& c, int64_t step_id, const std::filesystem::path& data_dir) {
  std::string subject = judged_text(db, g, c);
  bool holds = false;
  if (c.mode == "equals") {
    holds = text::trim(subject) == text::trim(c.value);
  } else if (c.mode == "contains") {
    holds = subject.find(c.value) != std::string::npos;
  } else if (c.mode == "not-empty") {
    holds = !text::trim(subject).empty();
  } else if (c.mode == "model") {
    std::optional<agent::Agent> judge_agent;
    if (c.agent_id) {
      auto a = agent::load_agent(db, *c.agent_id);
      if (!a) return StepError{a.error().message};
      judge_agent = std::move(*a);
    }
    if (!judge_agent) return fail_node(db, g, step_id, "Unknown agent");
    std::optional<std::string> model;
    if (c.model && !text::trim(*c.model).empty()) model = *c.model;
    else if (judge_agent->provider == "claude") model = judge_agent->model;
    if (model && *model == "default") model.reset();
    std::optional<std::string> effort;
    if (c.effort && !c.effort->empty()) effort = *c.effort;
    auto settings = db::read_settings(db);
    if (!settings) return StepError{settings.error().message};
    JudgeRequest request;
    request.run_id = g.run.id;
    request.step_id = step_id;
    request.agent_id = judge_agent->id;
    request.call.prompt = condition_prompt(c.value, subject);
    request.call.model = std::move(model);
    request.call.effort = std::move(effort);
    request.call.work_dir = data_dir.string();
    request.call.no_telemetry = settings->telemetry_off;
    request.data_dir = data_dir;
    return Judge{std::move(request)};
  } else {
    auto matched = condition_regex_matches(c.value, subject);
    if (!matched) return fail_node(db, g, step_id, matched.error());
    holds = *matched;
  }
  std::string answer = holds ? "yes" : "no";
  if (auto r = mark_step_done(db, step_id, answer); !r) return StepError{r.error().message};
  return Continue{next_node_by_label(g.edges, node.id, answer)};
}

NodeOutcome run_workflow_node(sqlite::Database& db, const RunGraph& g, const WorkflowNode& node, int64_t step_id,
                              StepEffects& fx, core::Core& core) {
  return std::visit(
      [&](const auto& body) -> NodeOutcome {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, TriggerBody>) {
          if (auto r = mark_step_done(db, step_id, g.run.input); !r) return StepError{r.error().message};
          return Continue{next_node_by_label(g.edges, node.id, "")};
        } else if constexpr (std::is_same_v<T, AgentBody>) {
          return run_agent_node(db, g, body, step_id, fx, core);
        } else if constexpr (std::is_same_v<T, MessageBody>) {
          return run_message_node(db, g, body, step_id, core);
        } else if constexpr (std::is_same_v<T, ApprovalBody>) {
          return run_approval_node(db, g, body, step_id, fx);
        } else if constexpr (std::is_same_v<T, ConditionBody>) {
          return run_condition_node(db, g, node, body, step_id, core.data_dir);
        } else {
          auto r = db.execute("UPDATE workflow_steps SET wake_at = ?2 WHERE id = ?1", step_id,
                              now_unix_ms() + body.minutes * kDelayMinuteMs);
          if (!r) return StepError{r.error().message};
          if (auto w = set_step_waiting(db, step_id, g.run.id); !w) return StepError{w.error().message};
          return Halt{};
        }
      },
      node.body);
}

// A channel message, an agent's main chat or a desktop notification; the failure text if any.
Status deliver_message(core::Core& core, const MessageDelivery& d) {
  if (d.target.target == "channel") {
    core::EffectBatch batch;
    auto posted = core.with_db([&](sqlite::Database& db) -> Status {
      auto tx = sqlite::Transaction::immediate(db);
      if (!tx) return fail(tx.error().message);
      auto archived = db.query_value<int64_t>("SELECT COALESCE(archived, 0) FROM channels WHERE id = ?1", *d.target.channel_id);
      if (!archived) return fail(archived.error().message);
      if (!*archived) return fail("Unknown channel");
      if (**archived != 0) return fail("Channel is archived");
      auto post = channels::post_system_message(db, *d.target.channel_id,
                                                text::truncate_bytes(d.text, kChannelMessageBytes), batch);
      if (!post) return fail(post.error().message);
      if (auto c = tx->commit(); !c) return fail(c.error().message);
      return {};
    });
    if (!posted) return posted;
    core::apply_effects(core, std::move(batch));
    return {};
  }
  if (d.target.target == "agent") {
    if (!core::get_agent(core, *d.target.agent_id)) return fail("Unknown agent");
    auto task = chat::queue_user_message(core, *d.target.agent_id, d.text, std::nullopt, d.sender);
    if (!task) return std::unexpected(task.error());
    return {};
  }
  core::notify_macos(core, std::nullopt, std::nullopt, fmt::format("Workflow {}", d.name), d.text);
  return {};
}

}  // namespace

Result<bool> condition_regex_matches(std::string_view pattern, std::string_view text) {
  RegexOptions options;
  options.match_limit = 1'000'000;
  options.depth_limit = 10'000;
  options.max_compiled_bytes = kRegexCompiledBytes;
  auto re = Regex::compile(pattern, options);
  if (!re) return fail("Invalid regex");
  return re->is_match(text);
}

std::string expand_workflow_template(sqlite::Database& db, const RunGraph& graph, std::string_view tmpl,
                                     bool fence_input, std::vector<std::string>* keys) {
  std::string out;
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    std::size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      break;
    }
    out.append(tmpl.substr(pos, open - pos));
    std::size_t close = tmpl.find("}}", open + 2);
    std::string_view inner =
        close == std::string_view::npos ? std::string_view() : tmpl.substr(open + 2, close - open - 2);
    if (close == std::string_view::npos || inner.find_first_of("{}") != std::string_view::npos) {
      out.push_back('{');
      pos = open + 1;
      continue;
    }
    std::string_view key = text::trim(inner);
    if (keys) keys->emplace_back(key);
    std::string value;
    if (key == "input") value = graph.run.input;
    else if (key == "prev") value = graph.prev;
    else if (key.starts_with("steps.")) value = latest_step_output(db, graph.run.id, key.substr(6));
    if (fence_input && !value.empty() && value == graph.run.input)
      value = untrusted_payload_block(value, graph.origin);
    out.append(value);
    pos = close + 2;
  }
  return rt::redact_secrets(text::truncate_bytes(out, kTemplateBytes));
}

Result<WorkflowRun> start_workflow_run(core::Core& core, int64_t workflow_id, const std::optional<std::string>& input,
                                       RunOrigin origin) {
  install_workflow_hooks();
  std::optional<Workflow> updated;
  auto started = core.with_db([&](sqlite::Database& db) -> Result<WorkflowRun> {
    auto tx = sqlite::Transaction::immediate(db);
    if (!tx) return fail(tx.error().message);
    auto workflow = load_workflow(db, workflow_id);
    if (!workflow) return fail(workflow.error().message);
    if (!*workflow) return fail("Unknown workflow");
    auto active = db.query_value<int64_t>(
        "SELECT COUNT(*) FROM workflow_runs WHERE workflow_id = ?1 AND status IN ('running', 'waiting')", workflow_id);
    if (!active) return fail(active.error().message);
    if (*active && **active >= kActiveRunsPerWorkflow) return fail("Too many runs");
    std::string text = rt::redact_secrets(text::truncate_bytes(input.value_or(""), kRunInputBytes));
    const int64_t now = now_unix_ms();
    auto st = db.query(fmt::format("INSERT INTO workflow_runs (workflow_id, workflow_version, status, input, "
                                   "created_at, name, nodes_json, edges_json, prev, origin) VALUES (?1, ?2, "
                                   "'running', ?3, ?4, ?5, ?6, ?7, ?8, ?9) RETURNING {}",
                                   RUN_COLUMNS),
                       workflow_id, (*workflow)->version, text, now, (*workflow)->name,
                       write_node_body((*workflow)->nodes), write_edges_json((*workflow)->edges),
                       std::string(text::truncate_bytes(text, kStepOutputBytes)), run_origin_name(origin));
    if (!st) return fail(st.error().message);
    auto has = st->step();
    if (!has) return fail(has.error().message);
    if (!*has) return fail("Could not start the run");
    WorkflowRun run = workflow_run_from_row(*st);
    if (auto rest = st->step(); !rest) return fail(rest.error().message);
    auto stamped = db.query(fmt::format("UPDATE workflows SET last_run_at = ?2 WHERE id = ?1 RETURNING {}",
                                        WORKFLOW_COLUMNS),
                            workflow_id, now);
    if (!stamped) return fail(stamped.error().message);
    auto row = stamped->step();
    if (!row) return fail(row.error().message);
    if (*row) {
      auto w = workflow_from_row(*stamped);
      if (!w) return fail(w.error().message);
      updated = std::move(*w);
      if (auto rest = stamped->step(); !rest) return fail(rest.error().message);
    }
    if (auto c = tx->commit(); !c) return fail(c.error().message);
    return run;
  });
  if (!started) return started;
  if (updated) emit_workflow_event(core, *updated);
  emit_workflow_run(core, started->id);
  std::optional<std::string> first;
  if (updated) {
    for (const auto& n : updated->nodes) {
      if (std::holds_alternative<TriggerBody>(n.body)) {
        first = n.id;
        break;
      }
    }
  }
  drive_workflow_run(core, started->id, first);
  return started;
}

void drive_workflow_run(core::Core& core, int64_t run_id, std::optional<std::string> node) {
  for (;;) {
    StepEffects fx;
    NodeOutcome outcome = Halt{};
    bool stop_now = false;
    std::optional<std::string> failure;
    core.with_db([&](sqlite::Database& db) {
      auto tx = sqlite::Transaction::immediate(db);
      if (!tx) {
        failure = tx.error().message;
        return;
      }
      auto graph = load_run_graph(db, run_id);
      if (!graph) {
        if (graph.error() != "Unknown workflow run") failure = graph.error();
        stop_now = true;
        return;
      }
      if (graph->run.status != "running") {
        stop_now = true;
        return;
      }
      auto end_run = [&](std::string_view status, std::optional<std::string_view> error) {
        if (auto r = finish_workflow_run(db, run_id, status, error); !r) {
          failure = r.error().message;
          return;
        }
        if (auto c = tx->commit(); !c) failure = c.error().message;
        stop_now = true;
      };
      if (!node) return end_run("completed", std::nullopt);
      auto steps = db.query_value<int64_t>("SELECT COUNT(*) FROM workflow_steps WHERE run_id = ?1", run_id);
      if (!steps) {
        failure = steps.error().message;
        return;
      }
      if (*steps && **steps >= kStepsPerRun) return end_run("failed", "Too many steps");
      const WorkflowNode* current = nullptr;
      for (const auto& n : graph->nodes)
        if (n.id == *node) current = &n;
      if (!current) return end_run("failed", "Unknown node");
      auto step = db.query_value<int64_t>(
          "INSERT INTO workflow_steps (run_id, node_id, status, started_at) VALUES (?1, ?2, 'running', ?3) "
          "RETURNING id",
          run_id, *node, now_unix_ms());
      if (!step || !*step) {
        failure = step ? std::string("Could not store the step") : step.error().message;
        return;
      }
      outcome = run_workflow_node(db, *graph, *current, **step, fx, core);
      if (auto* e = std::get_if<StepError>(&outcome)) {
        failure = e->text;
        return;
      }
      if (auto c = tx->commit(); !c) failure = c.error().message;
    });
    if (failure) {
      // The transaction has rolled back, and the step of this pass with it.
      core.with_db([&](sqlite::Database& db) { (void)finish_workflow_run(db, run_id, "failed", *failure); });
      emit_workflow_run(core, run_id);
      return;
    }
    core::apply_effects(core, std::move(fx.batch));
    for (const auto& a : fx.approvals) approvals::announce_approval(core, a);
    emit_workflow_run(core, run_id);
    if (stop_now) return;
    if (auto* c = std::get_if<Continue>(&outcome)) {
      node = c->node;
      continue;
    }
    if (auto* d = std::get_if<Deliver>(&outcome)) {
      auto delivered = deliver_message(core, d->delivery);
      if (!delivered) {
        fail_workflow_step(core, d->delivery.step_id, run_id, delivered.error());
        return;
      }
      StepNext next = finish_workflow_step(core, StepRef{d->delivery.step_id, run_id, *node, 0}, d->delivery.text,
                                           false, "");
      if (!next.next) return;
      node = next.node;
      continue;
    }
    if (auto* j = std::get_if<Judge>(&outcome)) {
      j->request.call.program = core.claude_program;
      j->request.call.time_limit = judge_time_limit();
      const int64_t step_id = j->request.step_id;
      if (!start_workflow_judge(std::move(j->request)))
        fail_workflow_step(core, step_id, run_id, "The model condition could not start");
    }
    return;
  }
}

}  // namespace pellakin::workflows
