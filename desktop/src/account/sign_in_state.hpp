#pragma once
// The sign-in started in the browser, until its callback takes it, and the last sign-in message
// for the user.
#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/auth/pkce.hpp"

namespace pellakin::desktop {

struct SignInState {
  std::mutex mutex;
  std::optional<PendingSignIn> pending;
  std::mutex error_mutex;
  std::optional<std::string> error;
};

}  // namespace pellakin::desktop
