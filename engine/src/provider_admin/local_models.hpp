#pragma once
// Model servers on this machine (Ollama, LM Studio): each is asked for its model list on the
// loopback address, within one second, so that the user can add it as an endpoint provider.
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "base/rt/runtime.hpp"

namespace pellakin::provider_admin {

struct LocalModelServer {
  std::string_view name;
  std::string_view probe_url;
  std::string_view base_url;
};

// Ollama, then LM Studio.
const std::vector<LocalModelServer>& local_model_servers();

// The server's JSON answer, or "bad url", "deadline has elapsed", "too large", "no answer", the
// JSON reader's or the system's text.
rt::Task<Result<Json>> probe_local_server(const std::string& probe_url);

// The model names of an answer: "models" with their "name", else "data" with their "id".
std::vector<std::string> local_model_names(const Json& answer);

// [{name, baseUrl, models}] for the servers that answered, in table order; never fails.
rt::Task<Json> detect_local_models(const std::vector<LocalModelServer>& servers);

}  // namespace pellakin::provider_admin
