#pragma once
// What the sandboxed-run tests share: a claude agent with the coding sandbox on, an engine that
// serves as another user, and the reader of the sandbox_agent fake's report.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/claude_serve.hpp"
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

// A claude agent "Ada" with access "edit" and the coding sandbox on; its id, or empty.
inline std::string sandboxed_agent(ClaudeServe& road) {
  std::string agent = road.add_agent("Ada");
  Json set = road.rpc_reply("set_agent_coding",
                            Json{{"agentId", agent}, {"coding", {{"enabled", true}, {"sandbox", true}}}});
  EXPECT_EQ(set.value("ok", false), true) << json::write(set);
  return set.value("ok", false) ? agent : std::string();
}

// An engine that serves as `as`: it is handed its test folder (home, data folder, the fake's
// files) and started through setpriv.
inline std::string engine_as_user(const TempDir& bin, uid_t as) {
  const std::string id = std::to_string(as);
  const auto path = bin.path() / "pellakin-as-user";
  std::ofstream(path) << "#!/bin/sh\n"
                         "data=; prev=\n"
                         "for a in \"$@\"; do [ \"$prev\" = --data-dir ] && data=$a; prev=$a; done\n"
                         "dir=$(dirname \"$data\")\n"
                         "mkdir -p \"$dir/home\" && chown -R " + id + ":" + id + " \"$dir\" || exit 70\n"
                         "export HOME=\"$dir/home\"\n"
                         "exec setpriv --reuid=" + id + " --regid=" + id + " --clear-groups -- " +
                             shell_quoted(engine_bin()) + " \"$@\"\n";
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path.string();
}

}  // namespace pellakin::testing
