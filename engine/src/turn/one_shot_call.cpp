#include "engine/src/turn/one_shot_call.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/child_env.hpp"
#include "base/rt/search_path.hpp"

namespace pellakin::turn {
namespace {

constexpr std::string_view kAnswerSchema =
    R"({"type":"object","properties":{"answer":{"type":"string","enum":["yes","no"]}},"required":["answer"],"additionalProperties":false})";

int64_t count(const Json& usage, std::string_view key) {
  auto it = usage.find(key);
  if (it == usage.end()) return 0;
  return json::as_int64(*it).value_or(0);
}

std::optional<OneShotUsage> usage_of(const Json& reply) {
  auto u = reply.find("usage");
  auto cost = reply.find("total_cost_usd");
  if ((u == reply.end() || !u->is_object()) && (cost == reply.end() || !cost->is_number())) return std::nullopt;
  OneShotUsage usage;
  if (u != reply.end() && u->is_object()) {
    usage.input_tokens = count(*u, "input_tokens");
    usage.output_tokens = count(*u, "output_tokens");
    usage.cache_read_tokens = count(*u, "cache_read_input_tokens");
    usage.cache_write_tokens = count(*u, "cache_creation_input_tokens");
    if (auto c = u->find("cache_creation"); c != u->end() && c->is_object())
      usage.cache_write_1h_tokens = count(*c, "ephemeral_1h_input_tokens");
  }
  if (cost != reply.end() && cost->is_number()) usage.cost_usd = cost->get<double>();
  if (auto m = reply.find("modelUsage"); m != reply.end() && m->is_object() && !m->empty())
    usage.model = m->begin().key();
  return usage;
}

}  // namespace

Result<OneShotAnswer> read_one_shot_reply(std::string_view out) {
  auto reply = json::parse(text::trim(out));
  if (!reply || !reply->is_object()) return fail("The model gave no answer");
  if (auto e = reply->find("is_error"); e != reply->end() && e->is_boolean() && e->get<bool>()) {
    auto r = reply->find("result");
    if (r != reply->end() && r->is_string()) return fail(std::string(text::truncate_bytes(r->get<std::string>(), 500)));
    return fail("The model call failed");
  }
  auto structured = reply->find("structured_output");
  if (structured == reply->end() || !structured->is_object()) return fail("The model gave no answer");
  auto answer = structured->find("answer");
  if (answer == structured->end()) return fail("The model gave no answer");
  if (!answer->is_string() || (*answer != "yes" && *answer != "no")) return fail("The model did not answer yes or no");
  return OneShotAnswer{*answer == "yes", usage_of(*reply)};
}

Result<OneShotAnswer> one_shot_cli_call(const OneShotCall& call) {
  const std::string& path = rt::discover_login_path();
  process::Command cmd(process::find_executable(call.program, path).value_or(call.program));
  cmd.args({"-p", "--output-format", "json", "--no-session-persistence", "--tools", "", "--json-schema",
            std::string(kAnswerSchema)});
  if (call.model) cmd.args({"--model", *call.model});
  if (call.effort) cmd.args({"--effort", *call.effort});
  cmd.env("PATH", path).new_process_group(true);
  if (!call.work_dir.empty()) cmd.cwd(call.work_dir);
  rt::scrub_child_env(cmd);
  if (call.no_telemetry) rt::set_no_telemetry_env(cmd);
  process::RunOptions options;
  options.input = call.prompt;
  options.timeout = call.time_limit;
  auto out = process::run(std::move(cmd), options);
  if (!out) return fail("The claude CLI could not start");
  if (out->timed_out) return fail("The model condition timed out");
  return read_one_shot_reply(out->out);
}

}  // namespace pellakin::turn
