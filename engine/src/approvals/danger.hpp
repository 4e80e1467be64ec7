#pragma once
// Recognises shell command lines that could destroy data, reach another machine or act outside
// the project, and names the harm with a sentence for the owner. Pure: reads no file, starts
// nothing; only TMPDIR is read from the environment.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::approvals {

enum class DangerFinding {
  database,
  script,
  outside_folder,
  web_server,
  app_server,
  bulk_files,
  copy_out,
  http_write,
  cloud_delete,
  remote_delete,
  discard_work,
  history,
  administrator,
  force_push,
};

// The owner's sentence for a finding.
std::string_view danger_sentence(DangerFinding finding);

struct DangerResult {
  DangerFinding finding;
  std::string_view sentence;
};

// `work_dir` is the agent's working folder, `home` the HOME value ("/var/empty" when unset).
std::optional<DangerResult> danger_check(std::string_view work_dir, std::string_view home, std::string_view command);
// The same with the TMPDIR value given (nothing: unset).
std::optional<DangerResult> danger_check_with_tmpdir(std::string_view work_dir, std::string_view home,
                                                     std::string_view command,
                                                     std::optional<std::string_view> tmpdir);

// The rough shell split of the check: commands of words, quotes dropped, substitutions and
// groups made into commands of their own.
std::vector<std::vector<std::string>> split_danger_commands(std::string_view command);

// The absolute normalised path a word names, or nothing when it cannot be known. `tmpdir` is the
// TMPDIR value with trailing "/" removed.
std::optional<std::string> resolve_word_path(std::string_view word, const std::optional<std::string>& current,
                                             std::string_view home, std::string_view tmpdir);

// The rule for one word of one command (its program name and the words after it).
struct WordContext {
  bool command_position = false;
  const std::optional<std::string>* current = nullptr;
  std::string_view work_dir;
  std::string_view home;
  std::string_view tmpdir;
};
std::optional<DangerFinding> judge_danger_word(std::string_view name, std::span<const std::string> args,
                                               const WordContext& ctx);

}  // namespace pellakin::approvals
