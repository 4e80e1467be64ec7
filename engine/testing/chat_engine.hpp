#pragma once
// Tests only: a test engine with helpers that fill the rows a chat needs.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "engine/testing/test_engine.hpp"

namespace pellakin::testing {

class ChatEngine : public TestEngine {
 public:
  core::Core& core() { return *TestEngine::core(); }
  const core::CorePtr& core_ptr() { return TestEngine::core(); }

  template <class T = int64_t, class... A>
  T value(const std::string& sql, const A&... args) {
    auto v = db().query_value<T>(sql, args...);
    if (!v) throw std::runtime_error(v.error().message + "\n" + sql);
    if (!*v) throw std::runtime_error("no row: " + sql);
    return **v;
  }

  void add_agent(const std::string& id, const std::string& coding_json = "");
  void add_channel(int64_t id);
  // A thread row; `columns` and `values` add further columns, e.g. ", archived" and ", 1".
  void add_thread(int64_t id, const std::string& agent, const std::string& columns = "",
                  const std::string& values = "");
  // A task row of the chat with that status; its id.
  int64_t add_task(const std::string& agent, std::optional<int64_t> thread, const std::string& status);
};

// The keys of a JSON object in their order.
std::vector<std::string> keys_of(const Json& object);

}  // namespace pellakin::testing
