#pragma once
// Test helper: waits for a condition that something running in the background brings about.
#include <chrono>
#include <functional>

namespace pellakin::testing {

// Polls `done` until it holds; the bound (about ten seconds of waiting by default) only keeps a
// fault from hanging the test, no test asserts on time. The polls start close together and
// spread out, so a long wait does not spend its time asking (a `done` that asks a sanitised
// program costs that program a request each time); after a slow look the wait is as long as it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(10));

}  // namespace pellakin::testing
