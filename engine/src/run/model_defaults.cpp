#include "engine/src/run/model_defaults.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/clock.hpp"
#include "base/json/json.hpp"
#include "base/sqlite/row_values.hpp"
#include "engine/src/providers/provider_resolution.hpp"

namespace pellakin::run {
namespace {

std::vector<std::string> full_scale() { return {effort_scale.begin(), effort_scale.end()}; }

}  // namespace

std::vector<providers::ModelOption> fallback_models(const providers::ProviderSpec& spec) {
  if (const auto* cli = std::get_if<providers::CliProvider>(&spec)) {
    if (cli->kind == providers::CliKind::claude) {
      return {builtin_model_option("default", "Default", true), builtin_model_option("opus", "Opus", false),
              builtin_model_option("sonnet", "Sonnet", false), builtin_model_option("haiku", "Haiku", false),
              builtin_model_option("fable", "Fable", false)};
    }
    auto luna = builtin_model_option("gpt-6-luna", "GPT-6-Luna", true);
    luna.default_effort = "medium";
    luna.context_window = 272000;
    return {luna};
  }
  if (const auto* acp = std::get_if<providers::AcpProvider>(&spec)) return single_model_options(acp->model);
  return single_model_options(std::get<providers::EndpointProvider>(spec).model);
}

std::optional<std::string> pick_default_effort(const std::vector<std::string>& efforts) {
  for (const auto& e : efforts) {
    if (e == "high") return e;
  }
  if (efforts.empty()) return std::nullopt;
  return efforts.front();
}

providers::ModelOption builtin_model_option(std::string id, std::string name, bool is_default) {
  providers::ModelOption option;
  option.id = std::move(id);
  option.name = std::move(name);
  option.is_default = is_default;
  option.efforts = full_scale();
  option.default_effort = pick_default_effort(option.efforts);
  return option;
}

providers::ModelOption bare_model_option(const std::string& model) {
  providers::ModelOption option;
  option.id = model;
  option.name = model;
  option.is_default = true;
  return option;
}

std::vector<providers::ModelOption> single_model_options(const std::optional<std::string>& model) {
  if (!model) return {};
  return {bare_model_option(*model)};
}

agent::Agent new_agent_record(std::string id, std::string provider, std::optional<std::string> model) {
  agent::Agent a;
  a.context_window = default_context_window(provider, model);
  a.avatar_seed = id;
  a.id = std::move(id);
  a.provider = std::move(provider);
  a.model = std::move(model);
  a.access = "edit";
  a.status = "idle";
  a.created_at = now_unix_ms();
  return a;
}

}  // namespace pellakin::run
