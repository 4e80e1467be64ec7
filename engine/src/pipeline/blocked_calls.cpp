#include "engine/src/pipeline/blocked_calls.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"

namespace pellakin::pipeline {

std::optional<std::string> summarize_blocked_calls(const std::vector<BlockedCall>& calls) {
  if (calls.empty()) return std::nullopt;
  std::string items;
  for (std::size_t i = 0; i < calls.size() && i < 5; ++i) {
    if (i > 0) items += "; ";
    const auto& call = calls[i];
    if (!call.detail) {
      items += call.tool;
      continue;
    }
    std::string detail = *call.detail;
    for (char& c : detail) {
      if (c == '`') c = '\'';
    }
    items += fmt::format("{} `{}`", call.tool, detail);
  }
  std::string sentence =
      fmt::format("Blocked {} tool {}: {}", calls.size(), calls.size() == 1 ? "call" : "calls", items);
  if (calls.size() > 5) sentence += fmt::format(" and {} more", calls.size() - 5);
  return sentence;
}

std::string serialize_denials(const std::vector<BlockedCall>& calls) {
  Json list = Json::array();
  for (const auto& call : calls) {
    Json o = Json::object();
    o["tool"] = call.tool;
    o["command"] = call.detail ? Json(*call.detail) : Json(nullptr);
    list.push_back(std::move(o));
  }
  Json o = Json::object();
  o["denials"] = std::move(list);
  return json::write(o);
}

}  // namespace pellakin::pipeline
