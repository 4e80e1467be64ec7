#pragma once
// Actions that change what is on screen through the helper (click, set a value, scroll, wait
// for a window or a text) and through the app opener (apps by name, web addresses).
#include <cstdint>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/computer/helper_request.hpp"

namespace pellakin::computer {

class RealComputer;

// The helper refused before anything reached the app.
bool is_undelivered_refusal(const HelperError& error);

Status helper_click(RealComputer& computer, const std::string& ref);
Status helper_set_value(RealComputer& computer, const std::string& ref, const std::string& value);
Status helper_scroll(RealComputer& computer, const std::string& ref, const std::string& direction, uint32_t amount);
Status open_app(RealComputer& computer, const std::string& name);
Status open_url(RealComputer& computer, const std::string& url);
Result<bool> helper_wait(RealComputer& computer, const HelperWaitRequest& request, const StopFlag& stop);

}  // namespace pellakin::computer
