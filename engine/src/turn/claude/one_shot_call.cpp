#include "engine/src/turn/claude/one_shot_call.hpp"

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/redact.hpp"
#include "base/rt/search_path.hpp"
#include "engine/src/core/user_programs.hpp"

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
  if (!reply) return fail("The model gave no answer");
  std::string result;
  if (reply->is_object()) {
    if (auto r = reply->find("result"); r != reply->end() && r->is_string()) result = r->get<std::string>();
    if (auto e = reply->find("is_error"); e != reply->end() && e->is_boolean() && e->get<bool>()) {
      std::string_view why = text::trim(result).empty() ? std::string_view("The model call failed") : result;
      return fail(rt::redact_secrets(text::truncate_bytes(why, 500)));
    }
  }
  // The schema's answer first, then an answer object written as the result text, then the text.
  std::optional<std::string> answer;
  if (reply->is_object()) {
    if (auto s = reply->find("structured_output"); s != reply->end() && s->is_object()) {
      if (auto a = s->find("answer"); a != s->end() && a->is_string()) answer = a->get<std::string>();
    }
  }
  if (!answer) {
    if (auto inner = json::parse(result); inner && inner->is_object()) {
      if (auto a = inner->find("answer"); a != inner->end() && a->is_string()) answer = a->get<std::string>();
    }
  }
  std::string_view word = text::trim(answer ? *answer : result);
  while (!word.empty() && (word.back() == '.' || word.back() == '!')) word.remove_suffix(1);
  const std::string normal = text::ascii_lower(word);
  if (normal != "yes" && normal != "no") return fail("The model did not answer yes or no");
  return OneShotAnswer{normal == "yes", reply->is_object() ? usage_of(*reply) : std::nullopt};
}

Result<OneShotAnswer> one_shot_cli_call(const OneShotCall& call) {
  const std::string& path = rt::discover_login_path();
  auto program = core::found_user_program(call.program, path);
  if (!program) return fail("The claude CLI could not start");
  process::Command cmd(*program);
  // No tool at all: the judged text may be a sandboxed run's words, and the user's own MCP servers
  // and settings would give this call, outside every wall, the user's tools.
  cmd.args({"-p", "--output-format", "json", "--no-session-persistence", "--tools", "", "--json-schema",
            std::string(kAnswerSchema), "--setting-sources", "", "--strict-mcp-config"});
  if (call.model) cmd.args({"--model", *call.model});
  if (call.effort) cmd.args({"--effort", *call.effort});
  cmd.env("PATH", path).new_process_group(true).die_with_parent();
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
