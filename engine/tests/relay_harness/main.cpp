// pk-relay-harness: a turn's git relay around one program, for tests. It prepares the relay,
// starts PROGRAM with the relay's variables, lets its processes in once it runs, waits for it
// and prints the pushed-commit cells.
//
//   pk-relay-harness --data-dir D --workspace W --slug OWNER/NAME --branch B --upstream URL
//                    --token T [--task N] [--deploy] [--deploy-limit-ms N] [--deploy-wait-ms N]
//                    [--git PROGRAM] [--pid-after FILE] [--walled] -- PROGRAM ARGS...
//
// PROGRAM gets the insteadOf variables, PELLAKIN_RELAY_URL (the relay's repository address) and,
// with --deploy, PELLAKIN_DEPLOY_URL, answered by the engine's deploy requests for task N (1 by
// default), the two limits shortened when given. --git names the relay's git (a counting stand-in);
// --pid-after holds the program's pid back until FILE exists; --walled opens an engine state in
// the data folder whose service agent works in the workspace, so the engine's git there runs
// inside that agent's walls (the sandbox program found beside PELLAKIN_TEST_EXE_PATH). Prints
// "pushed: <run cell|-> <shared cell|->" and exits with the program's status.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/process/process.hpp"
#include "engine/src/coding_git/prepare_git_relay.hpp"
#include "base/rt/runtime.hpp"
#include "engine/src/db/open.hpp"
#include "engine/src/startup/open_core.hpp"
#include "engine/src/sandbox/deploy_rules.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/workspace/deploy_request.hpp"

namespace {

using namespace pellakin;

int usage(const std::string& why) {
  std::fprintf(stderr, "pk-relay-harness: %s\n", why.c_str());
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::umask(077);
  std::map<std::string, std::string> options;
  bool deploy = false, walled = false;
  std::vector<std::string> program;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") {
      program.assign(argv + i + 1, argv + argc);
      break;
    }
    if (word == "--deploy") {
      deploy = true;
    } else if (word == "--walled") {
      walled = true;
    } else if (word.starts_with("--") && i + 1 < argc) {
      options[word.substr(2)] = argv[++i];
    } else {
      return usage("unknown argument " + word);
    }
  }
  for (const char* needed : {"data-dir", "workspace", "slug", "branch", "upstream", "token"}) {
    if (!options.contains(needed)) return usage(fmt::format("--{} is missing", needed));
  }
  if (program.empty()) return usage("no program after --");

  core::CorePtr state;
  if (walled) {
    const std::filesystem::path data = options["data-dir"];
    std::filesystem::create_directories(data);
    {
      auto db = db::open_database(data / "pellakin.sqlite3");
      if (!db) return usage(db.error().message);
      auto agent = db->prepare(
          "INSERT OR IGNORE INTO agents (id, name, provider, workspace, full_access, status, created_at, access) "
          "VALUES ('a', 'A', 'claude', ?1, 0, 'idle', 1, 'edit')");
      if (!agent) return usage(agent.error().message);
      if (auto bound = agent->bind(1, options["workspace"]); !bound) return usage(bound.error().message);
      if (auto stepped = agent->step(); !stepped) return usage(stepped.error().message);
      auto made =
          db->exec("INSERT OR IGNORE INTO connector_agents (remote_id, local_id, updated_at) VALUES ('r1', 'a', 1)");
      if (!made) return usage(made.error().message);
    }
    auto opened = startup::open_core(data, [](std::string_view, Json) {});
    if (!opened) return usage(opened.error());
    state = std::move(*opened);
  }

  coding_git::GitRelaySetup setup;
  setup.data_dir = options["data-dir"];
  setup.workspace = options["workspace"];
  setup.repo_slug = options["slug"];
  setup.branch = options["branch"];
  setup.token = options["token"];
  setup.upstream_base = options["upstream"];
  setup.git_program = options.contains("git") ? options["git"] : coding_git::root_tool_program("git").value_or("/usr/bin/git");
  setup.curl_program = coding_git::root_tool_program("curl").value_or("/usr/bin/curl");
  if (deploy) {
    // What the turn builds for a run that may deploy; the run places are the sandbox's lists.
    auto context = std::make_shared<workspace::DeployContext>();
    context->data_dir = options["data-dir"];
    context->project_dir = sandbox::canonicalize_lenient(options["workspace"]);
    context->branch = options["branch"];
    context->run_places = sandbox::writable_temp_folders();
    const char* home = std::getenv("HOME");
    for (auto& folder : sandbox::home_tool_folders(home && *home ? home : "/var/empty"))
      context->run_places.push_back(std::move(folder));
    context->run_places.push_back(sandbox::canonicalize_lenient(context->data_dir));
    context->run_places.push_back(context->project_dir);
    context->allowed_roots = sandbox::deploy_allowed_roots(context->data_dir);
    context->run_started = workspace::DeployClock::now();
    context->task_id = options.contains("task") ? std::stoll(options["task"]) : 1;
    if (options.contains("deploy-limit-ms"))
      context->run_limit = std::chrono::milliseconds(std::stoll(options["deploy-limit-ms"]));
    if (options.contains("deploy-wait-ms"))
      context->answer_wait = std::chrono::milliseconds(std::stoll(options["deploy-wait-ms"]));
    setup.run_pushed_commit = std::make_shared<coding_git::PushedCommitCell>();
    context->run_pushed_commit = setup.run_pushed_commit;
    setup.deploy = workspace::deploy_callback(context);
  }
  auto relay = rt::block_on(coding_git::prepare_git_relay(std::move(setup)));
  if (!relay) {
    std::fprintf(stderr, "Git push is not available in this run: %s\n", relay.error().c_str());
    return 2;
  }

  process::Command command(program.front());
  command.args(std::vector<std::string>(program.begin() + 1, program.end()));
  for (const auto& [name, value] : (*relay)->agent_env()) command.env(name, value);
  command.env("PELLAKIN_RELAY_URL", (*relay)->repo_url()).env_remove("GH_TOKEN").env_remove("GITHUB_TOKEN");
  auto child = command.spawn();
  if (!child) {
    std::fprintf(stderr, "pk-relay-harness: %s\n", child.error().c_str());
    return 2;
  }
  const uint32_t pid = static_cast<uint32_t>(child->pid());
  std::optional<Result<process::ExitStatus>> ended_early;
  if (options.contains("pid-after")) {
    while (!ended_early && !std::filesystem::exists(options["pid-after"])) {
      auto polled = child->try_wait();
      if (!polled) {
        ended_early = std::unexpected(polled.error());
      } else if (*polled) {
        ended_early = **polled;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  (*relay)->set_agent_pid(pid);
  auto status = ended_early ? *ended_early : child->wait();
  const auto& config = (*relay)->config();
  std::printf("pushed: %s %s\n", config.run_pushed_commit->get().value_or("-").c_str(),
              config.shared_pushed_commit->get().value_or("-").c_str());
  std::fflush(stdout);
  relay->reset();
  if (!status) return 2;
  return status->signal ? 128 + status->signal : status->code;
}
