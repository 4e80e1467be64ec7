#pragma once
// The engine state's handle, for a header that names Core without its members (core.hpp holds
// them).
#include <memory>

namespace pellakin::core {

struct Core;
using CorePtr = std::shared_ptr<Core>;

}  // namespace pellakin::core
