#pragma once
// Built-in model lists for providers without a live or cached catalogue, the model rules that
// new agents start from, and the reading of a user-defined provider row.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/agent_record/agent.hpp"
#include "engine/src/agent_record/context_window.hpp"
#include "engine/src/providers/model_option.hpp"
#include "engine/src/providers/provider_spec.hpp"

namespace pellakin::run {

inline constexpr std::array<std::string_view, 5> effort_scale = {"low", "medium", "high", "xhigh", "max"};

std::vector<providers::ModelOption> fallback_models(const providers::ProviderSpec& spec);

using agent::default_context_window;

// "high" when offered, else the first effort; nothing for an empty list.
std::optional<std::string> pick_default_effort(const std::vector<std::string>& efforts);

providers::ModelOption builtin_model_option(std::string id, std::string name, bool is_default);
// An entry for an agent that reports only its current model.
providers::ModelOption bare_model_option(const std::string& model);
std::vector<providers::ModelOption> single_model_options(const std::optional<std::string>& model);

// The record every new agent starts from: the id, provider and model given; access "edit",
// status "idle", created now, its avatar seeded with its id, the default context window and
// default sub-records; everything else empty. Not stored yet.
agent::Agent new_agent_record(std::string id, std::string provider, std::optional<std::string> model);

}  // namespace pellakin::run
