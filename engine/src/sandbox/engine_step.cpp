#include "engine/src/sandbox/engine_step.hpp"

#include <string_view>

#include "engine/src/sandbox/check.hpp"
#include "engine/src/sandbox/profile_rules.hpp"

namespace pellakin::sandbox {

namespace {

// Whether a rule line of a profile speaks of writing files only: "(allow file-write* …)",
// "(deny file-write-unlink file-write-create …)".
bool write_rule(std::string_view line) {
  std::string_view rest = line;
  if (!rest.starts_with('(')) return false;
  rest.remove_prefix(1);
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view verdict = rest.substr(0, space);
  if (verdict != "allow" && verdict != "deny") return false;
  rest.remove_prefix(space + 1);
  bool any = false;
  while (!rest.empty() && rest.front() != '(' && rest.front() != ')') {
    auto end = rest.find_first_of(" )");
    std::string_view op = rest.substr(0, end);
    if (!op.starts_with("file-write")) return false;
    any = true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
  }
  return any;
}

}  // namespace

SandboxProfile engine_step_profile(const SandboxProfile& run, const std::vector<std::string>& grants) {
  SandboxProfile step;
  step.text = kProfileBase;
  step.params = run.params;
  std::string_view text = run.text;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (write_rule(line)) {
      step.text += line;
      step.text += '\n';
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::vector<std::string> folders;
  for (const auto& g : grants)
    if (!g.empty() && g.front() == '/') folders.push_back(g);
  push_rule(step, "allow file-write*", subpath_filters(step, folders));
  return step;
}

process::Command engine_step_command(const std::string& sandbox_program, const std::string& program,
                                     const SandboxProfile& profile) {
  process::Command cmd(sandbox_program);
  cmd.arg("-S");
  cmd.args(sandbox_exec_args(profile));
  cmd.arg(program);
  return cmd;
}

}  // namespace pellakin::sandbox
