#include "engine/src/coding_git/transport_words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_output.hpp"

namespace pellakin::coding_git {

namespace {

constexpr std::string_view refused_change_clause = "the repository refused the change";

struct TransportCause {
  std::array<std::string_view, 9> signs;  // any one of them, in git's lower-cased output
  std::string_view clause;
};

// In order: a certificate problem and a refused credential also show as a failed connection's
// "unable to access", and ssh's refusal ends with "could not read from remote repository".
constexpr TransportCause transport_causes[] = {
    {{"ssl certificate problem", "certificate verify failed", "server certificate verification failed"},
     "its host's certificate is not trusted"},
    {{"authentication failed", "could not read username", "could not read password", "terminal prompts disabled",
      "permission denied (publickey", "returned error: 401", "returned error: 403", "invalid username or password"},
     "its host did not take the credential, or none was found for it"},
    {{"repository not found", "returned error: 404", "does not appear to be a git repository"},
     "the repository was not found there"},
    {{"could not resolve host", "couldn't resolve host", "could not resolve hostname", "failed to connect",
      "couldn't connect", "connection refused", "timed out", "network is unreachable", "no route to host"},
     "its host could not be reached"},
    {{"could not read from remote repository"}, "its host could not be reached"},
    {{"[remote rejected]", "pre-receive hook declined", "protected branch"}, refused_change_clause},
};

bool has_sign(std::string_view text, std::string_view sign) {
  return !sign.empty() && text.find(sign) != std::string_view::npos;
}

// The host's own reason on git's "[remote rejected] A -> B (reason)" line, when it gives one.
std::optional<std::string> remote_rejection_reason(std::string_view output) {
  constexpr std::string_view mark = "[remote rejected]";
  auto at = output.find(mark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = output.substr(at, output.find('\n', at) - at);
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open + 1) return std::nullopt;
  return std::string(text::trim(line.substr(open + 1, close - open - 1)));
}

}  // namespace

std::optional<std::string> transport_failure_cause(const process::CommandOutput& output) {
  const std::string both = output.err + "\n" + output.out;
  const std::string text = text::ascii_lower(both);
  for (const auto& cause : transport_causes) {
    if (!std::any_of(cause.signs.begin(), cause.signs.end(), [&](std::string_view s) { return has_sign(text, s); }))
      continue;
    if (cause.clause == refused_change_clause)
      if (auto reason = remote_rejection_reason(both)) return fmt::format("{}: {}", cause.clause, *reason);
    return std::string(cause.clause);
  }
  return std::nullopt;
}

std::string transport_failure_clause(const process::CommandOutput& output) {
  if (auto cause = transport_failure_cause(output)) return *cause;
  std::string lines = git_output_lines(output);
  std::string_view last = lines;
  if (auto nl = last.rfind('\n'); nl != std::string_view::npos) last.remove_prefix(nl + 1);
  last = text::trim(last);
  if (last.empty()) return output.code ? fmt::format("git ended with code {}", *output.code) : "git was stopped";
  return fmt::format("git said \"{}\"", last);
}

bool remote_refused_the_write(std::string_view lines) {
  const std::string text = text::ascii_lower(lines);
  for (std::string_view sign : {"unpacker error", "remote unpack failed", "insufficient permission",
                                "read-only file system", "permission denied", "unable to create temporary object"})
    if (has_sign(text, sign)) return true;
  return false;
}

}  // namespace pellakin::coding_git
