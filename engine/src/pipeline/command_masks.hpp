#pragma once
// Masks for secrets in the arguments of command lines that a run reports (its command summary).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/regex/regex.hpp"

namespace pellakin::pipeline {

struct ArgumentMask {
  Regex pattern;
  std::string replacement;
};

// Compiled once, applied in order: URL credentials, password and token options, a value glued
// to -p, secret-looking assignments; then `-u`/`--user user:password` (the user stays), the
// password of `sshpass -p`, and `Authorization: Basic` credentials.
const std::vector<ArgumentMask>& argument_redaction_patterns();

// redact_secrets, then every mask in order; the text keeps its length otherwise (a listed
// process's command line, an archive's provider command).
std::string mask_command_arguments(std::string_view text);

// One reported command: its words joined with single spaces, redact_secrets, every mask in order,
// trimmed and cut to 200 characters with an ellipsis.
std::string mask_command_line(std::string_view command);

// At most 20 commands, each masked.
std::vector<std::string> summarize_commands(const std::vector<std::string>& commands);

}  // namespace pellakin::pipeline
