#pragma once
// Which effort a run asks of a model: the wanted one when the model offers it, else the model's
// default.
#include <optional>
#include <string>

#include "engine/src/providers/model_option.hpp"

namespace pellakin::pipeline {

std::optional<std::string> effort_for_model(const providers::ModelOption* option, const std::optional<std::string>& wanted);

}  // namespace pellakin::pipeline
