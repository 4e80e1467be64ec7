#pragma once
// Test helper: a model hub on 127.0.0.1 serving named files (by the last part of the path), a
// Range request answered with 206 from its start and a start past the end with 416.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "desktop/testing/fake_service.hpp"

namespace pellakin::desktop::testing {

struct FakeModelHub {
  std::map<std::string, std::string> bodies;
  // Answers first when it gives one.
  std::function<std::optional<std::string>(const FakeRequest&)> special;
  FakeService service{[this](const FakeRequest& r) { return route(r); }};

  // The GET requests for the file of that name.
  int gets(const std::string& name);
  std::optional<std::string> route(const FakeRequest& r);
};

}  // namespace pellakin::desktop::testing
