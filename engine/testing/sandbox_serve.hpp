#pragma once
// What the sandboxed-run tests share: an engine that serves as another user, the reader of the
// sandbox_agent fake's report, and the table each file's behaviours are rows of, every row tried
// as each user (a row's set-up: sandbox_road.hpp).
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/engine_process.hpp"

namespace pellakin::testing {

inline constexpr uid_t kNobody = 65534;

// `s` as one word of a shell command line.
inline std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The line of a sandbox_agent report that answers "ACTION PATH".
inline std::string answer_in(const std::string& report, const std::string& action, const std::string& path) {
  for (std::string verdict : {"ok ", "denied "}) {
    std::string head = verdict + action + " " + path;
    for (auto at = report.find(head); at != std::string::npos; at = report.find(head, at + 1)) {
      if (at != 0 && report[at - 1] != '\n') continue;
      auto end = report.find('\n', at);
      std::string line = report.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line == head || line.starts_with(head + ":")) return line;
    }
  }
  return "(no answer to " + action + " " + path + ")";
}

// The umask line of a start script (none: the line is left out, the starter's stays).
inline std::string umask_line(std::optional<mode_t> mask) {
  if (!mask) return {};
  char octal[8];
  std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(*mask));
  return std::string("umask ") + octal + "\n";
}

// setpriv's words that become `id`, keeping the parent-death signal its starter asked for (the
// kernel clears it when the user changes): a test killed at its time limit takes the process
// with it as it takes one of its own user's.
inline std::vector<std::string> become_user_words(const std::string& id) {
  return {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--pdeathsig", "keep", "--"};
}

// An engine that serves as `as` (`engine`: another copy of the engine's program), started through
// setpriv with `mask` as its umask. It is handed its test folder (data folder, the fake's files)
// and its home: `home`, or none for one it makes beside the data folder.
inline std::string engine_as_user(const TempDir& bin, uid_t as, const std::string& engine = engine_bin(),
                                  const std::optional<std::filesystem::path>& home = std::nullopt,
                                  std::optional<mode_t> mask = std::nullopt) {
  const std::string id = std::to_string(as);
  std::string become;
  for (const auto& word : become_user_words(id)) become += word + " ";
  const auto path = bin.path() / "pellakin-as-user";
  std::ofstream(path) << "#!/bin/sh\n" + umask_line(mask) +
                             "data=; prev=\n"
                         "for a in \"$@\"; do [ \"$prev\" = --data-dir ] && data=$a; prev=$a; done\n"
                         "dir=$(dirname \"$data\")\n" +
                             (home ? "home=" + shell_quoted(home->string()) + "\n"
                                   : std::string("home=\"$dir/home\"; mkdir -p \"$home\" || exit 70\n")) +
                             "chown -R " + id + ":" + id + " \"$dir\" \"$home\" || exit 70\n"
                             "export HOME=\"$home\"\n"
                             "exec setpriv " + become + shell_quoted(engine) + " \"$@\"\n";
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path.string();
}

// `args` run as `as` through setpriv (none: as this process).
inline process::Command command_as(std::optional<uid_t> as, const std::vector<std::string>& args) {
  if (!as) return process::Command(args.front()).args(std::vector<std::string>(args.begin() + 1, args.end()));
  const std::string id = std::to_string(*as);
  process::Command c("setpriv");
  c.args(become_user_words(id)).args(args);
  return c;
}

// Whether this process may serve as another user: root, with setpriv to become it.
inline bool can_serve_as_another_user() {
  return ::geteuid() == 0 && process::find_executable("setpriv", "/usr/bin:/bin:/usr/sbin:/sbin").has_value();
}

// One behaviour of sandboxed runs, a row of its file's table: `check` tries it as `as` (none: as
// this process's own user).
struct SandboxCase {
  const char* name;
  void (*check)(std::optional<uid_t> as);
};

// A row as the test listing shows it.
inline void PrintTo(const SandboxCase& row, std::ostream* out) { *out << row.name; }

using SandboxCaseAs = std::tuple<SandboxCase, std::optional<uid_t>>;

// The users every row is tried as: this process's own (root on the test machines), and uid
// 65534, which the engine serves as through setpriv where it can.
inline std::vector<std::optional<uid_t>> sandbox_users() { return {std::nullopt, kNobody}; }

// Every row of `rows` as every user.
template <std::size_t N>
auto sandbox_cases(const SandboxCase (&rows)[N]) {
  return ::testing::Combine(::testing::ValuesIn(rows), ::testing::ValuesIn(sandbox_users()));
}

// "<row>_AsThisUser", "<row>_AsUid65534".
inline std::string sandbox_case_name(const ::testing::TestParamInfo<SandboxCaseAs>& info) {
  const auto& [row, as] = info.param;
  return std::string(row.name) + (as ? "_AsUid" + std::to_string(*as) : "_AsThisUser");
}

// A file's table becomes its suite with PELLAKIN_SANDBOX_CASES(SandboxWallsCases, kWallsCases): every
// row as every user, named "Users/SandboxWallsCases.AsEachUser/<row>_AsThisUser".
class SandboxCases : public ::testing::TestWithParam<SandboxCaseAs> {
 protected:
  void run_case() {
    const auto& [row, as] = GetParam();
    if (as && !can_serve_as_another_user()) GTEST_SKIP() << "needs root and setpriv to serve as another user";
    row.check(as);
  }
};

// GoogleTest's suites are made by its macros in the file that holds the table.
#define PELLAKIN_SANDBOX_CASES(suite, rows)                                        \
  class suite : public ::pellakin::testing::SandboxCases {};                       \
  TEST_P(suite, AsEachUser) { run_case(); }                                        \
  INSTANTIATE_TEST_SUITE_P(Users, suite, ::pellakin::testing::sandbox_cases(rows), \
                           ::pellakin::testing::sandbox_case_name)

// A table whose rows take the agent's sandbox switch (`Rows<true>::rows` on, `Rows<false>::rows`
// off) becomes two suites, "SandboxOn/<suite>.AsEachUser/<row>_AsThisUser" and "SandboxOff/…".
#define PELLAKIN_SANDBOX_ON_OFF_CASES(suite, Rows)                                                 \
  class suite : public ::pellakin::testing::SandboxCases {};                                       \
  TEST_P(suite, AsEachUser) { run_case(); }                                                        \
  INSTANTIATE_TEST_SUITE_P(SandboxOn, suite, ::pellakin::testing::sandbox_cases(Rows<true>::rows), \
                           ::pellakin::testing::sandbox_case_name);                                \
  INSTANTIATE_TEST_SUITE_P(SandboxOff, suite, ::pellakin::testing::sandbox_cases(Rows<false>::rows), \
                           ::pellakin::testing::sandbox_case_name)

}  // namespace pellakin::testing
