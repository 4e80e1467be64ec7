#include "engine/src/provider_admin/provider_list.hpp"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/provider_admin/custom_providers.hpp"
#include "engine/src/providers/provider_resolution.hpp"
#include "engine/src/rt/child_env.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/run/provider_lookup.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::provider_admin {
namespace {

constexpr std::string_view claude_note =
    "Install Claude Code (https://docs.anthropic.com/en/docs/claude-code), then run `claude` once to sign in";
constexpr std::string_view codex_note = "Install the Codex CLI (npm i -g @openai/codex), then run `codex login`";

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json model_ids(core::Core& core, std::string_view provider) {
  auto list = core.with_db([&](sqlite::Database& db) { return run::list_models_for_provider(db, provider); });
  Json ids = Json::array();
  for (const auto& option : list) ids.push_back(option.id);
  return ids;
}

Json entry(std::string_view id, std::string_view label, std::string_view kind, bool builtin, bool installed,
           const std::optional<std::string>& path, const std::optional<std::string>& version, Json models,
           const std::optional<std::string>& note) {
  Json j = Json::object();
  j["id"] = id;
  j["label"] = label;
  j["kind"] = kind;
  j["builtin"] = builtin;
  j["installed"] = installed;
  j["path"] = text_or_null(path);
  j["version"] = text_or_null(version);
  j["models"] = std::move(models);
  j["note"] = text_or_null(note);
  return j;
}

}  // namespace

std::optional<std::string> first_nonblank_line(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = text::trim(line);
    if (!trimmed.empty()) return std::string(trimmed);
    start = end + 1;
  }
  return std::nullopt;
}

ToolProbe probe_tool_version(const std::string& program, const std::string& search_path) {
  ToolProbe probe;
  auto found = core::find_user_program(program, search_path);
  if (!found) return probe;
  probe.installed = true;
  probe.path = text::lossy_utf8(*found);
  process::Command cmd(*found);
  cmd.arg("--version");
  rt::scrub_child_env(cmd);
  cmd.env("PATH", search_path);
  cmd.std_in(process::Stdio::null).die_with_parent();
  process::RunOptions options;
  options.timeout = std::chrono::seconds(3);
  options.max_output = 65536;
  auto out = process::run(std::move(cmd), options);
  if (!out || out->timed_out) return probe;
  probe.version = first_nonblank_line(text::lossy_utf8(out->out));
  if (!probe.version) probe.version = first_nonblank_line(text::lossy_utf8(out->err));
  return probe;
}

std::vector<Result<ToolProbe>> probe_tool_versions(const std::vector<std::string>& programs,
                                                   const std::string& search_path) {
  std::vector<std::future<ToolProbe>> pending;
  for (const auto& program : programs) {
    auto promise = std::make_shared<std::promise<ToolProbe>>();
    pending.push_back(promise->get_future());
    rt::submit_blocking([promise, program, search_path] {
      try {
        promise->set_value(probe_tool_version(program, search_path));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  }
  std::vector<Result<ToolProbe>> out;
  for (auto& f : pending) {
    try {
      out.emplace_back(f.get());
    } catch (...) {
      out.emplace_back(std::unexpected(rt::describe_exception(std::current_exception())));
    }
  }
  return out;
}

Result<Json> list_providers(core::Core& core) {
  auto customs = core.with_db([](sqlite::Database& db) { return load_custom_providers(db); });
  if (!customs) return fail(customs.error().message);
  const std::string search_path = core.child_path.snapshot();

  std::vector<std::string> programs = {core.claude_program, core.codex_program};
  for (const auto& row : providers::builtin_acp_agents()) programs.emplace_back(row.command);
  std::vector<ToolProbe> probes;
  for (auto& probe : probe_tool_versions(programs, search_path)) {
    if (!probe) return fail("probe task failed: " + probe.error());
    probes.push_back(std::move(*probe));
  }

  Json out = Json::array();
  struct Tool {
    std::string_view id, label, note;
  };
  const Tool tools[] = {{"claude", "Claude Code", claude_note}, {"codex", "Codex", codex_note}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& p = probes[i];
    std::optional<std::string> note;
    if (!p.installed) note = std::string(tools[i].note);
    out.push_back(entry(tools[i].id, tools[i].label, tools[i].id, true, p.installed, p.path, p.version,
                        model_ids(core, tools[i].id), note));
  }
  const auto& agents = providers::builtin_acp_agents();
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const auto& row = agents[i];
    const auto& p = probes[2 + i];
    std::optional<std::string> note;
    if (!p.installed || row.id == "gemini") note = std::string(row.install_hint);
    out.push_back(entry(row.id, row.label, "acp", true, p.installed, p.path, p.version, model_ids(core, row.id), note));
  }
  for (const auto& c : *customs) {
    std::optional<std::string> path;
    if (c.command) {
      if (auto found = core::find_user_program(*c.command, search_path)) path = text::lossy_utf8(*found);
    }
    bool installed = c.kind == "endpoint" || path.has_value();
    std::optional<std::string> note;
    if (!installed) note = c.command ? fmt::format("Command not found: {}", *c.command) : "Command not found";
    out.push_back(entry(c.id, c.label, c.kind, false, installed, path, std::nullopt, model_ids(core, c.id), note));
  }
  return out;
}

}  // namespace pellakin::provider_admin
