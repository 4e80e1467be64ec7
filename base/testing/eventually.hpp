#pragma once
// Test helper: waits for a condition that something running in the background brings about.
#include <functional>

namespace pellakin::testing {

// Polls `done` until it holds; the bound (about ten seconds) only keeps a fault from hanging the
// test, no test asserts on time.
bool eventually(const std::function<bool()>& done);

}  // namespace pellakin::testing
