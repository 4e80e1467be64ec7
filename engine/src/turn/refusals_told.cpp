#include "engine/src/turn/refusals_told.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text/line_split.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/chat/post_message.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/sandbox/check.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile.hpp"
#include "engine/src/sandbox/profile_lists.hpp"
#include "engine/src/sandbox/program_folders.hpp"
#include "engine/src/sandbox/request.hpp"
#include "engine/src/sandbox/refused_writes.hpp"
#include "engine/src/sandbox/run_ports.hpp"
#include "engine/src/turn/launch/connector_lookup.hpp"
#include "engine/src/turn/launch/peer_ports.hpp"
#include "engine/src/turn/stream/plan_window_store.hpp"

namespace pellakin::turn {

std::optional<std::string> refusal_journal_of(const core::Core& core, const agent::Agent& agent,
                                              const std::optional<std::string>& folder) {
  std::string journal =
      sandbox::refusal_journal(core.data_dir.string(), agent.id, folder.value_or(agent.workspace), true);
  if (journal.empty()) return std::nullopt;
  return journal;
}

std::optional<std::string> gnupg_signing_notice(std::string_view lines) {
  std::vector<std::string> on;
  bool gnupg = true;
  for (std::string_view line : text::split_lines(lines)) {
    const auto space = line.find(' ');
    const std::string key = text::ascii_lower(line.substr(0, space));
    const std::string value = space == std::string_view::npos ? "true" : text::ascii_lower(line.substr(space + 1));
    if (key == "gpg.format") {
      gnupg = value == "openpgp" || value == "x509";
      continue;
    }
    const bool yes = value == "true" || value == "yes" || value == "on" || value == "1";
    std::erase(on, key);
    if (yes) on.push_back(key);
  }
  // An ssh key a run's agent may hold can sign inside the walls.
  if (!gnupg || on.empty()) return std::nullopt;
  const bool commits = std::find(on.begin(), on.end(), "commit.gpgsign") != on.end();
  const bool tags = std::find(on.begin(), on.end(), "tag.gpgsign") != on.end();
  const std::string what = commits && tags ? "commit and tag" : commits ? "commit" : "tag";
  const std::string made = commits && tags ? "commit or tag" : what;
  // The app's Commit signs as the user's git does; a tag is the user's own to make.
  const std::string instead = commits && tags ? "make a commit with the app's Commit, which signs with your key, and a "
                                                "tag yourself"
                              : commits       ? "make it with the app's Commit, which signs with your key"
                                              : "make it yourself";
  return fmt::format("Your git configuration signs every {} with GnuPG ({} {} true), but this agent's sandbox hides "
                     "your GnuPG private keys from its runs, so a {} its run makes fails (git says \"gpg failed to "
                     "sign the data\"): {}, or switch this agent's sandbox off.",
                     what, fmt::join(on, " and "), on.size() == 1 ? "is" : "are", made, instead);
}

namespace {

// Once for each folder of the agent's: a run's commit or tag fails to sign in gpg's words, which
// would not say that the walls hide the key. The user's settings are read at the folder's first
// walled turn of each start of the engine.
void tell_signing_once(core::Core& core, const agent::Agent& agent, std::optional<int64_t> thread_id,
                       const std::string& journal, const std::string& folder) {
  const std::string told = journal + ".signing";
  std::error_code ec;
  if (std::filesystem::exists(told, ec) || ec) return;
  // Asked once a folder for each start of the engine, not at every turn's end.
  if (sandbox::note_notice_once("signing:" + agent.id, journal)) return;
  // The journal outlives a sandbox switched off since: only an agent whose runs are walled now.
  const bool walled = agent.coding.sandbox || core.with_db([&](sqlite::Database& db) {
                        return connector_agent_class(db, agent.id) != sandbox::AgentClass::Local;
                      });
  if (!walled) return;
  auto command = coding_git::git_command(folder, {}, false);
  command.args({"config", "--get-regexp", "^(commit\\.gpgsign|tag\\.gpgsign|gpg\\.format)$"});
  auto out = process::run(std::move(command), {.timeout = coding_git::git_query_limit, .max_output = 64 * 1024});
  if (!out || out->timed_out || !out->status.success()) return;
  const auto notice = gnupg_signing_notice(out->out);
  if (!notice) return;
  std::ofstream(told) << "told\n";
  chat::post_agent_message(core, agent.id, thread_id, "system", *notice);
}

// GnuPG's public keyrings and trust database, which a local agent's walled run is shown
// read-only; canonical.
std::vector<std::string> gnupg_files_shown(const core::Core& core) {
  sandbox::SandboxEnv env;
  env.data_dir = core.data_dir.string();
  if (const char* home = std::getenv("HOME")) env.home = home;
  if (const char* gnupg = std::getenv("GNUPGHOME")) env.gnupg_home = gnupg;
  sandbox::SandboxRequest req;
  sandbox::place_users_folders(env, req);
  std::vector<std::string> out;
  for (const auto& folder : sandbox::partly_hidden_gnupg_folders(req))
    for (auto name : sandbox::kGnupgReadableFiles)
      out.push_back(sandbox::canonicalize_lenient(folder + "/" + std::string(name)));
  return out;
}

// A kept program's walls refuse the ports of the user's servers as they were at its start: a
// server saved since at a port the run holds is told in its chat, once for each port and start
// of the engine.
void tell_held_ports(core::Core& core, const agent::Agent& agent, std::optional<int64_t> thread_id,
                     const std::string& journal) {
  const auto held = sandbox::ports_held_by(core.data_dir.string(), agent.id);
  if (held.empty()) return;
  for (const uint16_t port : peer_ports(core)) {
    if (!std::binary_search(held.begin(), held.end(), port)) continue;
    const std::string notice = sandbox::run_holds_port_notice(port);
    if (!sandbox::note_notice_once(journal + "#held", notice)) chat::post_agent_message(core, agent.id, thread_id, "system", notice);
  }
}

void tell_refusals(core::Core& core, const agent::Agent& agent, std::optional<int64_t> thread_id,
                   const std::optional<std::string>& folder) {
  const std::string journal =
      sandbox::refusal_journal(core.data_dir.string(), agent.id, folder.value_or(agent.workspace), false);
  std::error_code ec;
  // The sandbox program makes the journal as a walled run starts.
  if (journal.empty() || !std::filesystem::exists(journal, ec)) return;
  tell_signing_once(core, agent, thread_id, journal, folder.value_or(agent.workspace));
  tell_held_ports(core, agent, thread_id, journal);
  const auto refusals = sandbox::take_refusals(journal);
  if (refusals.empty()) return;
  // Said at every start of such a run: told once for each list of ports in a start of the engine.
  if (auto ports = sandbox::unkept_ports_notice(refusals); ports && !sandbox::note_notice_once(journal + "#ports", *ports))
    chat::post_agent_message(core, agent.id, thread_id, "system", *ports);
  sandbox::RefusalPlace place;
  if (const char* home = std::getenv("HOME"); home && *home == '/') place.home = sandbox::canonicalize_lenient(home);
  place.roots.push_back(sandbox::canonicalize_lenient(agent.workspace));
  for (const auto& extra : agent.extra_dirs) place.roots.push_back(sandbox::canonicalize_lenient(extra));
  if (folder) place.roots.push_back(sandbox::canonicalize_lenient(*folder));
  const bool local = core.with_db(
      [&](sqlite::Database& db) { return connector_agent_class(db, agent.id) == sandbox::AgentClass::Local; });
  // A local codex agent's run is shown codex's own folder, its sign-in read-only (as launched).
  if (local && agent.provider == "codex")
    if (auto codex = codex_home()) place.shown_read_only.push_back(sandbox::canonicalize_lenient((*codex / "auth.json").string()));
  if (local)
    for (auto& file : gnupg_files_shown(core)) place.shown_read_only.push_back(std::move(file));
  const char* path = std::getenv("PATH");
  for (std::string_view list : {std::string_view(path ? path : ""), std::string_view(sandbox::login_shell_search_path())})
    for (const auto& folder : sandbox::absolute_path_folders(list))
      place.search_path.push_back(sandbox::canonicalize_lenient(folder));
  for (const auto& notice : sandbox::refusal_notices(refusals, place))
    chat::post_agent_message(core, agent.id, thread_id, "system", notice);
}

}  // namespace

rt::Task<void> tell_refusals_after(core::CorePtr core, agent::Agent agent, std::optional<int64_t> thread_id,
                                   std::optional<std::string> folder) {
  auto tell = [core, agent = std::move(agent), thread_id, folder = std::move(folder)] {
    tell_refusals(*core, agent, thread_id, folder);
  };
  co_await rt::run_blocking(std::move(tell));
}

}  // namespace pellakin::turn
