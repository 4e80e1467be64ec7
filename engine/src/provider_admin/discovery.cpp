#include "engine/src/provider_admin/discovery.hpp"

#include <fmt/format.h>
#include <string.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs/files.hpp"
#include "base/process/async.hpp"
#include "base/process/lookup.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/load_settings.hpp"
#include "engine/src/provider_admin/endpoint_models.hpp"
#include "engine/src/providers/provider_secrets.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/turn/stream/line_record.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::provider_admin {
namespace {

namespace asio = boost::asio;
using providers::Listed;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr const char* closed_text = "The provider closed before listing models";
constexpr const char* timed_out_text = "Timed out listing models";
constexpr const char* unreadable_text = "Could not read the model list";
constexpr std::size_t max_line = 16 * 1024 * 1024;
constexpr int max_pages = 20;

std::optional<std::string> trimmed_text(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string_view t = text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_true(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<uint64_t> positive_int(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v == 0 || v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return v;
  }
  if (it->is_number_integer() && it->get<int64_t>() > 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

void add_effort(std::vector<std::string>& efforts, std::string_view name) {
  if (!is_effort_name(name)) return;
  if (std::find(efforts.begin(), efforts.end(), name) != efforts.end()) return;
  efforts.emplace_back(name);
}

std::string provider_error(std::string_view message) {
  return turn::first_nonempty_line(rt::redact_secrets(message));
}


std::optional<std::string> codex_fast_tier(const Json& e) {
  std::optional<std::string> found;
  if (auto tiers = e.find("serviceTiers"); tiers != e.end() && tiers->is_array()) {
    for (const auto& t : *tiers) {
      if (t.is_object()) {
        auto name = trimmed_text(t, "name");
        if (name && text::ascii_iequals(*name, "fast")) {
          if (auto id = trimmed_text(t, "id")) {
            found = id;
            break;
          }
        }
      } else if (t.is_string()) {
        const auto& s = t.get_ref<const std::string&>();
        if (s == "priority" || (s.size() == 4 && text::ascii_iequals(s, "fast"))) {
          found = s;
          break;
        }
      }
    }
  }
  if (!found) {
    if (auto extra = e.find("additionalSpeedTiers"); extra != e.end() && extra->is_array()) {
      for (const auto& t : *extra) {
        if (t.is_string() && t.get_ref<const std::string&>() == "fast") {
          found = "fast";
          break;
        }
      }
    }
  }
  if (found && !providers::is_valid_model_id(*found)) return std::nullopt;
  return found;
}

// One started probe program: its input pipe, a line reader on its output, and the child, whose
// group is killed when this goes away.
struct ProbeProgram {
  process::Child child;
  std::unique_ptr<asio::posix::stream_descriptor> input;
  std::unique_ptr<process::AsyncLineReader> output;
};

Result<ProbeProgram> start_probe_program(const std::string& program, const std::vector<std::string>& args,
                                         const std::filesystem::path& folder, bool telemetry_off,
                                         const std::string& search_path, const asio::any_io_executor& executor) {
  auto found = core::find_user_program(program, search_path);
  if (!found) return failf("{} is not installed", program);
  if (auto made = fs::create_dirs(folder, 0777); !made) return std::unexpected(made.error());
  process::Command cmd(*found);
  cmd.args(args);
  rt::scrub_child_env(cmd);
  cmd.env("PATH", search_path);
  if (telemetry_off) rt::set_no_telemetry_env(cmd);
  cmd.cwd(folder.string());
  cmd.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
  cmd.new_process_group(true);
  // A program being replaced on disk refuses to start for a moment.
  const std::string busy = ::strerror(ETXTBSY);
  Result<process::Child> child = cmd.spawn();
  for (int retry = 0; retry < 10 && !child && child.error().find(busy) != std::string::npos; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    child = cmd.spawn();
  }
  if (!child) return failf("Could not start {}: {}", program, child.error());
  if (!child->stdin_pipe() || !child->stdout_pipe()) return fail("Could not start the provider");
  ProbeProgram p;
  p.input = std::make_unique<asio::posix::stream_descriptor>(executor, child->stdin_pipe().release());
  p.output = std::make_unique<process::AsyncLineReader>(executor, std::move(child->stdout_pipe()), max_line);
  p.child = std::move(*child);
  return p;
}

rt::Task<Status> write_probe_line(ProbeProgram& p, const Json& value) {
  const std::string line = json::write(value) + "\n";
  auto [ec, n] = co_await asio::async_write(*p.input, asio::buffer(line), tuple_awaitable);
  (void)n;
  if (ec) co_return fail(closed_text);
  co_return Status{};
}

rt::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  auto [ec] = co_await timer.async_wait(tuple_awaitable);
  (void)ec;
}

rt::Task<std::optional<std::string>> next_line(ProbeProgram& p) { co_return co_await p.output->next_line(); }

// The first JSON line that `matches`, within the limit.
template <class Match>
rt::Task<Result<Json>> read_answer(ProbeProgram& p, std::chrono::steady_clock::time_point deadline, Match matches) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return fail(timed_out_text);
    auto reading = next_line(p);
    auto waiting = sleep_for(left);
    auto raced = rt::race(std::move(reading), std::move(waiting));
    auto r = co_await std::move(raced);
    if (r.index() == 1) co_return fail(timed_out_text);
    auto line = std::get<0>(std::move(r));
    if (!line) co_return fail(closed_text);
    auto value = json::parse(*line);
    if (value && matches(*value)) co_return std::move(*value);
  }
}

rt::Task<Result<std::vector<Listed>>> discover_claude(ProbeProgram& p, std::chrono::milliseconds limit) {
  Json request = {{"type", "control_request"}, {"request_id", "models"}, {"request", {{"subtype", "initialize"}}}};
  if (auto w = co_await write_probe_line(p, request); !w) co_return std::unexpected(w.error());
  auto matches = [](const Json& v) {
    if (!v.is_object() || trimmed_text(v, "type") != std::optional<std::string>("control_response")) return false;
    auto r = v.find("response");
    return r != v.end() && r->is_object() && r->contains("request_id") && (*r)["request_id"] == "models";
  };
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto answer = co_await read_answer(p, deadline, matches);
  if (!answer) co_return std::unexpected(answer.error());
  const Json& response = (*answer)["response"];
  if (trimmed_text(response, "subtype") != std::optional<std::string>("success")) {
    co_return fail(provider_error(trimmed_text(response, "error").value_or("request refused")));
  }
  auto inner = response.find("response");
  if (inner == response.end()) co_return fail(unreadable_text);
  co_return read_claude_model_list(*inner);
}

// The result of the JSON-RPC answer with this id, or its error.
rt::Task<Result<Json>> rpc_result(ProbeProgram& p, int64_t id, std::chrono::milliseconds limit) {
  auto matches = [id](const Json& v) {
    if (!v.is_object()) return false;
    auto it = v.find("id");
    return it != v.end() && it->is_number_integer() && it->get<int64_t>() == id;
  };
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto answer = co_await read_answer(p, deadline, matches);
  if (!answer) co_return std::unexpected(answer.error());
  if (auto error = answer->find("error"); error != answer->end()) {
    co_return fail(provider_error(trimmed_text(*error, "message").value_or("request refused")));
  }
  auto result = answer->find("result");
  if (result == answer->end()) co_return fail(unreadable_text);
  co_return *result;
}

rt::Task<Result<std::vector<Listed>>> discover_codex(ProbeProgram& p, std::chrono::milliseconds limit) {
  Json init = {{"id", 1},
               {"method", "initialize"},
               {"params", {{"clientInfo", {{"name", "pellakin"}, {"title", "Pellakin"}, {"version", "0.1.0"}}}}}};
  if (auto w = co_await write_probe_line(p, init); !w) co_return std::unexpected(w.error());
  auto started = co_await rpc_result(p, 1, limit);
  if (!started) co_return std::unexpected(started.error());
  std::optional<std::string> codex_home = trimmed_text(*started, "codexHome");
  Json initialized = {{"method", "initialized"}};
  if (auto w = co_await write_probe_line(p, initialized); !w) co_return std::unexpected(w.error());
  std::vector<Listed> out;
  Json cursor = nullptr;
  for (int page = 0; page < max_pages; ++page) {
    Json params = {{"limit", 100}, {"includeHidden", true}};
    if (page > 0) params["cursor"] = cursor;
    Json ask = {{"id", page + 2}, {"method", "model/list"}, {"params", std::move(params)}};
    if (auto w = co_await write_probe_line(p, ask); !w) co_return std::unexpected(w.error());
    auto result = co_await rpc_result(p, page + 2, limit);
    if (!result) co_return std::unexpected(result.error());
    auto data = result->is_object() ? result->find("data") : result->end();
    if (!result->is_object() || data == result->end() || !data->is_array()) co_return fail(unreadable_text);
    for (const auto& e : *data) {
      if (auto l = read_codex_model(e)) out.push_back(std::move(*l));
    }
    auto next = result->find("nextCursor");
    if (next == result->end() || next->is_null()) break;
    cursor = *next;
  }
  if (codex_home) {
    if (auto text = fs::read_file_if_exists(std::filesystem::path(*codex_home) / "models_cache.json"); text && *text) {
      if (auto cache = json::parse(**text)) fill_codex_context_windows(out, *cache);
    }
  }
  co_return out;
}

}  // namespace

bool is_effort_name(std::string_view name) {
  for (std::string_view e : {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"}) {
    if (e == name) return true;
  }
  return false;
}

std::optional<std::string> default_effort(const std::vector<std::string>& efforts) {
  for (const auto& e : efforts) {
    if (e == "high") return e;
  }
  if (efforts.empty()) return std::nullopt;
  return efforts.front();
}

std::optional<Listed> read_claude_model(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto id = trimmed_text(e, "value");
  if (!id || !providers::is_valid_model_id(*id)) return std::nullopt;
  Listed l;
  l.option.id = *id;
  l.option.name = trimmed_text(e, "displayName").value_or(*id);
  l.option.description = trimmed_text(e, "description");
  l.option.is_default = *id == "default";
  if (is_true(e, "supportsEffort")) {
    if (auto levels = e.find("supportedEffortLevels"); levels != e.end() && levels->is_array()) {
      for (const auto& level : *levels) {
        if (level.is_string()) add_effort(l.option.efforts, level.get_ref<const std::string&>());
      }
    }
  }
  l.option.default_effort = default_effort(l.option.efforts);
  l.resolved = trimmed_text(e, "resolvedModel");
  return l;
}

Result<std::vector<Listed>> read_claude_model_list(const Json& response) {
  if (!response.is_object()) return fail(unreadable_text);
  auto models = response.find("models");
  if (models == response.end() || !models->is_array()) return fail(unreadable_text);
  std::vector<Listed> out;
  for (const auto& e : *models) {
    if (auto l = read_claude_model(e)) out.push_back(std::move(*l));
  }
  return out;
}

std::optional<Listed> read_codex_model(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto id = trimmed_text(e, "model");
  if (!id) id = trimmed_text(e, "id");
  if (!id || !providers::is_valid_model_id(*id)) return std::nullopt;
  Listed l;
  l.option.id = *id;
  l.option.name = trimmed_text(e, "displayName").value_or(*id);
  l.option.description = trimmed_text(e, "description");
  l.option.is_default = is_true(e, "isDefault");
  l.option.hidden = is_true(e, "hidden");
  if (auto efforts = e.find("supportedReasoningEfforts"); efforts != e.end() && efforts->is_array()) {
    for (const auto& entry : *efforts) {
      if (auto name = trimmed_text(entry, "reasoningEffort")) add_effort(l.option.efforts, *name);
    }
  }
  auto wanted = trimmed_text(e, "defaultReasoningEffort");
  if (wanted && std::find(l.option.efforts.begin(), l.option.efforts.end(), *wanted) != l.option.efforts.end()) {
    l.option.default_effort = wanted;
  } else {
    l.option.default_effort = default_effort(l.option.efforts);
  }
  l.option.fast_tier = codex_fast_tier(e);
  l.option.context_window = positive_int(e, "contextWindow");
  return l;
}

void fill_codex_context_windows(std::vector<Listed>& list, const Json& cache) {
  if (!cache.is_object()) return;
  auto models = cache.find("models");
  if (models == cache.end() || !models->is_array()) return;
  for (auto& l : list) {
    if (l.option.context_window) continue;
    for (const auto& m : *models) {
      if (!m.is_object()) continue;
      auto slug = m.find("slug");
      if (slug == m.end() || !slug->is_string() || slug->get_ref<const std::string&>() != l.option.id) continue;
      l.option.context_window = positive_int(m, "context_window");
      break;
    }
  }
}

rt::Task<Result<std::vector<Listed>>> discover_models(core::Core& core, const std::string& provider_id,
                                                      const providers::ProviderSpec& spec,
                                                      std::chrono::milliseconds limit) {
  auto settings = core::load_settings(core);
  if (!settings) co_return std::unexpected(settings.error());
  const std::string search_path = core.child_path.snapshot();
  const std::filesystem::path folder = core.data_dir / "model-probe";
  Result<std::vector<Listed>> found = std::vector<Listed>();
  if (std::holds_alternative<providers::AcpProvider>(spec)) co_return found;
  if (const auto* endpoint = std::get_if<providers::EndpointProvider>(&spec)) {
    providers::EndpointProvider revealed = *endpoint;
    auto store = core.vault.snapshot();
    if (!store) store = std::make_shared<core::UnavailableSecretStore>("no store chosen");
    const auto lookup = [&store](const std::string& entry) { return store->get(entry); };
    if (auto r = providers::reveal_env_secrets(lookup, provider_id, revealed.env); !r) {
      co_return std::unexpected(r.error());
    }
    found = co_await list_endpoint_models(revealed, limit, search_path);
  } else {
    bool claude = std::get<providers::CliProvider>(spec).kind == providers::CliKind::claude;
    const std::string program = claude ? core.claude_program : core.codex_program;
    std::vector<std::string> args;
    if (claude) {
      args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"};
    } else {
      args = {"app-server"};
    }
    auto executor = co_await asio::this_coro::executor;
    auto started = start_probe_program(program, args, folder, settings->telemetry_off, search_path, executor);
    if (!started) co_return std::unexpected(started.error());
    ProbeProgram probe = std::move(*started);
    if (claude) {
      found = co_await discover_claude(probe, limit);
    } else {
      found = co_await discover_codex(probe, limit);
    }
    probe.input.reset();
    probe.output.reset();
    probe.child.kill();
  }
  if (found && found->empty()) co_return fail("The provider listed no models");
  co_return found;
}

}  // namespace pellakin::provider_admin
