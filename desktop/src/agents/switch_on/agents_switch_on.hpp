#pragma once
// Switching agents on and off for this computer: the owner's confirmation, the enrol request to the
// service and the hand-over of the new runner credential to the engine supervisor.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/http/client/http_client.hpp"

namespace pellakin::desktop {

class Shell;

struct EnrolError {
  enum class Kind { Refused, SignedOut, AgentsOff, NotEnabled, RateLimited, Network, Other };
  Kind kind = Kind::Other;
  std::optional<uint64_t> retry_after;  // RateLimited
  std::string text;                     // Other
  // "RateLimited(Some(61))", "Other(\"…\")", "Network", …
  std::string debug() const;
  // The notification's body.
  std::string message() const;
};

// The new credential, or why there is none.
using EnrolOutcome = std::variant<std::string, EnrolError>;
EnrolOutcome classify_enrol_answer(const std::expected<http::HttpResponse, http::HttpFailure>& answer);

// The web action's switch-on request with its enrolment code (main thread).
void runner_enable(Shell& shell, const std::string& code);

// Switches agents off on a thread of its own, not waited for; nothing without a supervisor.
void start_engine_disable(Shell& shell);

// Blocking (the keychain). After a whoami confirmed `account`: agents enrolled for another
// account are switched off on this computer.
void check_runner_subject(Shell& shell, const std::string& account);

}  // namespace pellakin::desktop
