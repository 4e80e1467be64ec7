#include "engine/src/connector_sync/brain_jobs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/connector_sync/runtime_call.hpp"
#include "engine/src/connector_sync/transport.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/pipeline/text_cut.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/turn/claude/claude_json_call.hpp"

namespace pellakin::connector {
namespace {

constexpr std::size_t kept_job_results = 20;
constexpr int64_t jobs_at_once = 2;
constexpr const char* json_instruction =
    "Reply with one valid JSON value only: no prose before or after it, no code fence.";
constexpr const char* answer_only_instruction =
    "Answer in your reply only. Do not run commands, read files or write files.";
constexpr const char* codex_features_off[] = {
    "shell_tool", "unified_exec", "view_image",   "image_generation", "browser_use", "browser_use_external",
    "in_app_browser", "computer_use", "multi_agent", "plugins", "apps", "goals", "sleep_tool", "tool_suggest"};

std::string job_system_text(const Job& job) {
  return job.json ? job.system + "\n\n" + json_instruction : job.system;
}

JobResult job_error(const std::string& id, std::string text) { return JobResult{id, false, std::move(text), 0, 0}; }

uint64_t whole_count(const Json& value, const char* pointer) {
  auto at = value.value(Json::json_pointer(pointer), Json());
  if (at.is_number_unsigned()) return at.get<uint64_t>();
  if (at.is_number_integer() && at.get<int64_t>() >= 0) return static_cast<uint64_t>(at.get<int64_t>());
  return 0;
}

rt::Task<JobResult> claude_job(core::CorePtr core, const Job& job) {
  turn::CliCall call;
  call.args = claude_job_args(job);
  call.time_limit = std::chrono::milliseconds(job_time_limit_ms(job.timeout_ms));
  call.prompt = job.prompt;
  call.label = "job";
  auto calling = turn::claude_json_call(std::move(core), std::move(call));
  auto answer = co_await std::move(calling);
  if (!answer) co_return job_error(job.id, answer.error());
  co_return JobResult{job.id, true, std::move(answer->text), static_cast<uint64_t>(std::max<int64_t>(answer->input_tokens, 0)),
                      static_cast<uint64_t>(std::max<int64_t>(answer->output_tokens, 0))};
}

rt::Task<JobResult> codex_job(core::CorePtr core, const Job& job) {
  auto folder = core->data_dir / "codex-jobs";
  // Private: the jobs' prompts may be read by the program from here.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) co_return job_error(job.id, std::strerror(errno));
  auto settings = core::load_settings(*core);
  if (!settings) co_return job_error(job.id, settings.error());
  turn::CliCall call;
  call.program = core->codex_program;
  call.args = codex_job_args(folder.string(), job, settings->telemetry_off);
  call.time_limit = std::chrono::milliseconds(job_time_limit_ms(job.timeout_ms));
  call.prompt = codex_job_input(job);
  call.label = "job";
  auto running = turn::run_cli_with_timeout(std::move(core), std::move(call));
  auto output = co_await std::move(running);
  if (!output) co_return job_error(job.id, output.error());
  auto read = read_codex_job_output(*output);
  if (!read) co_return job_error(job.id, read.error());
  read->id = job.id;
  co_return std::move(*read);
}

}  // namespace

int64_t job_time_limit_ms(uint64_t timeout_ms) {
  if (timeout_ms == 0) return 290'000;
  return static_cast<int64_t>(std::clamp<uint64_t>(timeout_ms, 10'000, 290'000));
}

std::vector<std::string> claude_job_args(const Job& job) {
  bool fast = job.tier == "fast";
  return {"-p",         "--output-format",
          "json",       "--no-session-persistence",
          "--setting-sources", "",
          "--strict-mcp-config", "--tools",
          "",           "--model",
          fast ? fast_job_model : job_model, "--effort",
          fast ? "high" : "medium", "--system-prompt",
          job_system_text(job)};
}

std::vector<std::string> codex_job_args(const std::string& work_dir, const Job& job, bool telemetry_off) {
  std::vector<std::string> args{"exec", "--json", "--skip-git-repo-check", "--ephemeral", "--ignore-user-config",
                                "--ignore-rules", "-C", work_dir, "--sandbox", "read-only"};
  const std::string effort = job.tier == "fast" ? "low" : "medium";
  for (std::string pair : {std::string(R"(approval_policy="never")"),
                           fmt::format(R"(model_reasoning_effort="{}")", effort),
                           std::string(R"(web_search="disabled")"),
                           std::string(R"(shell_environment_policy.inherit="none")")}) {
    args.push_back("-c");
    args.push_back(std::move(pair));
  }
  for (const char* feature : codex_features_off) {
    args.push_back("-c");
    args.push_back(fmt::format("features.{}=false", feature));
  }
  if (telemetry_off) {
    for (const char* pair : {"analytics.enabled=false", "feedback.enabled=false"}) {
      args.push_back("-c");
      args.push_back(pair);
    }
  }
  args.push_back("-");
  return args;
}

std::string codex_job_input(const Job& job) {
  return fmt::format("{}\n\n{}\n\n---\n\n{}", job_system_text(job), answer_only_instruction, job.prompt);
}

Result<JobResult> read_codex_job_output(std::string_view output) {
  std::optional<std::string> answer, last_error;
  uint64_t input = 0, output_tokens = 0;
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    auto event = json::parse(text::trim(line));
    if (!event || !event->is_object()) continue;
    auto type = event->find("type");
    if (type == event->end() || !type->is_string()) continue;
    const std::string kind = type->get<std::string>();
    if (kind == "error") {
      auto message = event->find("message");
      if (message != event->end() && message->is_string()) last_error = message->get<std::string>();
      else last_error.reset();
    } else if (kind == "item.completed") {
      auto item = event->find("item");
      if (item != event->end() && item->is_object() && item->value("type", Json()) == "agent_message") {
        if (auto text = item->find("text"); text != item->end() && text->is_string()) answer = text->get<std::string>();
      }
    } else if (kind == "turn.completed") {
      input = whole_count(*event, "/usage/input_tokens");
      output_tokens = whole_count(*event, "/usage/output_tokens");
    } else if (kind == "turn.failed") {
      auto message = event->value(Json::json_pointer("/error/message"), Json());
      if (message.is_string()) return fail(message.get<std::string>());
      return fail(last_error.value_or("the codex job failed"));
    }
  }
  if (answer && !text::trim(*answer).empty()) return JobResult{{}, true, std::move(*answer), input, output_tokens};
  return fail(last_error.value_or("the codex job gave no answer"));
}

rt::Task<void> run_brain_job(core::CorePtr core, std::shared_ptr<MachineWork> work, Job job, std::string tool) {
  JobResult result;
  try {
    if (tool == "codex") {
      auto running = codex_job(core, job);
      result = co_await std::move(running);
    } else {
      auto running = claude_job(core, job);
      result = co_await std::move(running);
    }
  } catch (...) {
    // Every job gets its one result, also when its call broke.
    result = job_error(job.id, rt::describe_exception(std::current_exception()));
  }
  work->job_results.with([&](auto& list) { list.push_back(std::move(result)); });
  work->jobs_running.fetch_sub(1);
}

Json job_result_json(const JobResult& result) {
  if (result.ok) {
    return Json{{"id", result.id},
                {"ok", true},
                {"text", result.text},
                {"usage", Json{{"input_tokens", result.input_tokens}, {"output_tokens", result.output_tokens}}}};
  }
  return Json{{"error", pipeline::truncate_with_ellipsis(rt::redact_secrets(result.text), 500)},
              {"id", result.id},
              {"ok", false}};
}

rt::Task<void> exchange_brain_jobs(ConnectorState& state, int64_t waiting) {
  auto work = machine_work(state);
  auto taken = work->job_results.with([](auto& list) { return std::exchange(list, {}); });
  int64_t free = std::max<int64_t>(jobs_at_once - work->jobs_running.load(), 0);
  int64_t claim = std::min(free, std::max<int64_t>(waiting, 0));
  if (claim == 0 && taken.empty()) co_return;

  Json results = Json::array();
  for (const auto& result : taken) results.push_back(job_result_json(result));
  auto posting = post_runtime(state, "runtime/jobs", Json{{"claim", claim}, {"results", std::move(results)}});
  auto answer = co_await std::move(posting);
  if (!answer) {
    // Sent again next time, before those that finished meanwhile; the oldest beyond 20 go.
    work->job_results.with([&](auto& list) {
      taken.insert(taken.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
      if (taken.size() > kept_job_results) taken.erase(taken.begin(), taken.end() - kept_job_results);
      list = std::move(taken);
    });
    work->jobs_failing = true;
    connector_warn(state, "brain jobs", answer.error().text());
    co_return;
  }
  work->jobs_failing = false;
  auto jobs = read_jobs(*answer);
  if (!jobs || jobs->empty()) co_return;
  std::string tool = work->login.with([](const CliLoginState& l) {
    bool claude_in = l.claude_status && l.claude_status->logged_in;
    bool codex_in = l.codex_status && l.codex_status->signed_in;
    return !claude_in && codex_in ? "codex" : "claude";
  });
  for (auto& job : *jobs) {
    work->jobs_running.fetch_add(1);
    rt::spawn(run_brain_job(state.core, work, std::move(job), tool));
  }
}

}  // namespace pellakin::connector
