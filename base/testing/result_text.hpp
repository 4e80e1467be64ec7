#pragma once

#include <string>

#include "base/core/result.hpp"

namespace pellakin::testing {

// The error text of a result, or a marker when the call unexpectedly succeeded.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<succeeded>") : r.error();
}

}  // namespace pellakin::testing
