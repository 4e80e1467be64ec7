#pragma once
// How the wait of one approval request ends; what the approval waiters of the engine state carry.
#include <string>

namespace pellakin::core {

struct ApprovalOutcome {
  enum class Kind { allow, deny, answer, closed, timed_out };
  Kind kind = Kind::closed;
  std::string answer;  // for `answer`
  bool operator==(const ApprovalOutcome&) const = default;
};

}  // namespace pellakin::core
