#include "engine/src/platform/keep_awake_program.hpp"

#include <chrono>
#include <string>

#include "base/process/lookup.hpp"
#include "base/text/utf8.hpp"

namespace pellakin::platform {
namespace {

#ifdef __linux__
// Listing the inhibitors asks logind over the system bus, as taking one does: without an answer
// the inhibitor would end at once while keep-awake read as on.
Status logind_answers(const std::string& inhibit) {
  process::Command probe(inhibit);
  probe.arg("--list").arg("--no-pager").arg("--no-legend");
  probe.std_in(process::Stdio::null);
  auto out = process::run(std::move(probe), {.timeout = std::chrono::seconds(5)});
  if (!out) return std::unexpected(out.error());
  if (out->timed_out) return fail("logind did not answer");
  if (out->status.success()) return {};
  auto said = std::string(text::trim(out->err.substr(0, out->err.find('\n'))));
  return fail(said.empty() ? "logind did not answer" : said);
}
#endif

}  // namespace

Result<process::Command> keep_awake_command(std::string_view program, std::string_view search_path, pid_t engine_pid) {
  const std::string pid = std::to_string(engine_pid);
  if (auto path = process::find_executable(program, search_path)) {
    process::Command command(*path);
    command.arg("-i").arg("-w").arg(pid);
    return command;
  }
#ifdef __linux__
  auto inhibit = process::find_executable("systemd-inhibit", search_path);
  auto tail = process::find_executable("tail", search_path);
  if (inhibit && tail) {
    if (auto answers = logind_answers(*inhibit); !answers) return std::unexpected(answers.error());
    process::Command command(*inhibit);
    command.arg("--what=idle:sleep").arg("--who=pellakin").arg("--why=Keep awake while agents work");
    command.arg("--mode=block").arg(*tail).arg("--pid=" + pid).arg("-f").arg("/dev/null");
    return command;
  }
#endif
  return fail("No such file or directory");
}

}  // namespace pellakin::platform
