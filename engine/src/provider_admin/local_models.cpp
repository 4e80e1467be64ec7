#include "engine/src/provider_admin/local_models.hpp"

#include <nlohmann/json.hpp>

#include "engine/src/provider_admin/http_get.hpp"
#include "engine/src/rt/race.hpp"

namespace pellakin::provider_admin {


const std::vector<LocalModelServer>& local_model_servers() {
  static const std::vector<LocalModelServer> table = {
      {"ollama", "http://127.0.0.1:11434/api/tags", "http://127.0.0.1:11434/v1"},
      {"lmstudio", "http://127.0.0.1:1234/v1/models", "http://127.0.0.1:1234/v1"},
  };
  return table;
}

rt::Task<Result<Json>> probe_local_server(const std::string& probe_url) {
  auto url = http::parse_http_url(probe_url);
  if (!url) co_return fail("bad url");
  HttpGet request;
  request.url = *url;
  request.path = url->path;
  request.body_limit = 4 * 1024 * 1024;
  request.limit = std::chrono::milliseconds(1000);
  auto answer = co_await http_get(request);
  if (!answer) co_return std::unexpected(answer.error());
  if (!answer->answered || answer->status < 200 || answer->status > 299) co_return fail("no answer");
  co_return json::parse(answer->body);
}

std::vector<std::string> local_model_names(const Json& answer) {
  const Json* list = nullptr;
  const char* key = nullptr;
  if (answer.is_object() && answer.contains("models")) {
    list = &answer["models"];
    key = "name";
  } else if (answer.is_object() && answer.contains("data")) {
    list = &answer["data"];
    key = "id";
  }
  std::vector<std::string> names;
  if (!list || !list->is_array()) return names;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    auto it = e.find(key);
    if (it != e.end() && it->is_string()) names.push_back(it->get<std::string>());
  }
  return names;
}

rt::Task<Json> detect_local_models(const std::vector<LocalModelServer>& servers) {
  // Every probe is started before the first is awaited: the answer comes within one deadline.
  std::vector<std::string> urls;
  for (const auto& s : servers) urls.emplace_back(s.probe_url);
  std::vector<Result<Json>> answers;
  if (urls.size() == 2) {
    auto both = rt::all(probe_local_server(urls[0]), probe_local_server(urls[1]));
    auto [first, second] = co_await std::move(both);
    answers.push_back(std::move(first));
    answers.push_back(std::move(second));
  } else {
    for (const auto& url : urls) {
      auto answer = co_await probe_local_server(url);
      answers.push_back(std::move(answer));
    }
  }
  Json out = Json::array();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (!answers[i]) continue;
    Json entry = Json::object();
    entry["name"] = servers[i].name;
    entry["baseUrl"] = servers[i].base_url;
    entry["models"] = local_model_names(*answers[i]);
    out.push_back(std::move(entry));
  }
  co_return out;
}

}  // namespace pellakin::provider_admin
