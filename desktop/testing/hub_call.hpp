#pragma once
// A page's call through the hub, waited for: the one reply the hub sends, whatever the
// command's kind.
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop::testing {

inline Result<Json> call_through_hub(const CommandHub& hub, Shell& shell, const std::string& window,
                                     const std::string& command, Json args = Json::object()) {
  std::promise<Result<Json>> reply;
  auto answer = reply.get_future();
  EXPECT_TRUE(hub.dispatch(shell, InvokeCall{window, command, std::move(args),
                                             ReplyChannel([&](Result<Json> r) { reply.set_value(std::move(r)); })}));
  return answer.get();
}

}  // namespace pellakin::desktop::testing
