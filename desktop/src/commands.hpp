#pragma once
// The command handler of the web windows.
#include <string>

#include "base/json/json.hpp"
#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

Result<Json> invoke_dispatcher(Shell& shell, const std::string& window, const std::string& command, const Json& args);

}  // namespace pellakin::desktop
