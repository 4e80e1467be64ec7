#include "engine/src/cloud/cloud_claude_args.hpp"

namespace pellakin::cloud {

std::vector<std::string> cloud_claude_args(std::optional<std::string_view> model) {
  std::vector<std::string> args = {
      "-p",
      "--output-format",
      "stream-json",
      "--verbose",
      "--permission-mode",
      "bypassPermissions",
      "--append-system-prompt",
      "You run headless in a throwaway cloud Linux box, alone, in a git checkout of your own branch. Nobody can "
      "answer questions: decide and finish the job. Commit your work with git when you are done (uncommitted "
      "changes are committed for you).",
  };
  if (model && !model->empty() && !model->starts_with("-")) {
    args.emplace_back("--model");
    args.emplace_back(*model);
  }
  return args;
}

}  // namespace pellakin::cloud
