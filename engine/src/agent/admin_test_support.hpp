#pragma once
// Tests only: an engine over a fresh database that records every event it sends.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "engine/src/dispatch/test_engine.hpp"

namespace pellakin::agent::testing_support {

class AdminEngine : public dispatch::TestEngine {
 public:
  AdminEngine() {
    core()->event_sink = [this](std::string_view name, const Json& payload) {
      events.emplace_back(std::string(name), payload);
    };
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  std::vector<Json> events_named(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e.first == name) out.push_back(e.second);
    return out;
  }
  // The reply parsed, failing the test when the command failed.
  Json ok(const std::string& name, const std::string& args) {
    auto reply = call(name, args);
    if (!reply) throw std::runtime_error(name + " failed: " + reply.error());
    return json::parse(*reply).value();
  }
  std::string error(const std::string& name, const std::string& args) {
    auto reply = call(name, args);
    return reply ? std::string("(succeeded)") : reply.error();
  }
  template <class T, class... A>
  T value(const std::string& sql, const A&... args) {
    return core()->with_db([&](sqlite::Database& db) { return db.query_value<T>(sql, args...).value().value(); });
  }
  std::vector<std::pair<std::string, Json>> events;
};

}  // namespace pellakin::agent::testing_support
