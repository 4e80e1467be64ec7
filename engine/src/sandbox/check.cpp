#include "engine/src/sandbox/check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>

#include "base/crypto/siphash.hpp"
#include "base/json/json.hpp"
#include "base/process/lookup.hpp"
#include "base/process/self.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/sandbox/nested_git_search.hpp"
#include "engine/src/sandbox/paths.hpp"
#include "engine/src/sandbox/profile_names.hpp"
#include "engine/src/sandbox/profile_rules.hpp"
#include "engine/src/sandbox/sandbox_program.hpp"
#include "engine/src/sandbox/ssh_agent.hpp"
#include "engine/src/sandbox/start_refusal.hpp"

namespace pellakin::sandbox {

namespace {

// Process-wide, each behind its own lock, held only for the map operation.
struct Verdicts {
  std::mutex lock;
  std::map<std::string, std::optional<std::string>> by_program;  // none: the program works
  std::map<std::string, std::string> gaps_by_program;
};
struct PassedProfiles {
  std::mutex lock;
  std::set<uint64_t> fingerprints;
};
struct PostedNotices {
  std::mutex lock;
  std::set<std::pair<std::string, std::string>> pairs;
};

Verdicts& verdicts() {
  static Verdicts v;
  return v;
}
PassedProfiles& passed_profiles() {
  static PassedProfiles p;
  return p;
}
PostedNotices& posted_notices() {
  static PostedNotices n;
  return n;
}

std::string status_text(const process::ExitStatus& status) {
  if (status.signal != 0) {
    const char* name = ::sigabbrev_np(status.signal);
    return name ? fmt::format("signal: {} (SIG{})", status.signal, name) : fmt::format("signal: {}", status.signal);
  }
  return fmt::format("exit status: {}", status.code);
}

// Standard error is read to its end but kept only up to a bound.
std::string read_all(UniqueFd& fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < 64 * 1024) out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string first_error_line(const std::string& bytes) {
  std::string text = text::lossy_utf8(bytes);
  std::size_t begin = 0;
  while (begin <= text.size()) {
    auto end = text.find('\n', begin);
    std::string_view line =
        std::string_view(text).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto trimmed = text::trim(line);
    if (!trimmed.empty()) return text::copy_n_chars(trimmed, 160);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return "";
}

// The sandbox program's own warnings ("pk-sandbox-exec: …" lines), joined by "; ".
std::string warning_lines(const std::string& bytes) {
  constexpr std::string_view kPrefix = "pk-sandbox-exec: ";
  std::string text = text::lossy_utf8(bytes), out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto end = text.find('\n', begin);
    auto line = text::trim(std::string_view(text).substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (line.starts_with(kPrefix)) {
      if (!out.empty()) out += "; ";
      out += text::copy_n_chars(text::trim(line.substr(kPrefix.size())), 160);
    }
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return out;
}

// `per_run_file` (the run's MCP configuration, a new name at each launch) is taken as one mark
// wherever a path parameter names exactly it: a profile that differs from a passed one only in
// that name allows the same of everything else, and the check would otherwise start the sandbox
// program again at every turn.
uint64_t profile_fingerprint(const std::string& program, const SandboxProfile& profile,
                             const std::optional<std::string>& per_run_file = std::nullopt) {
  crypto::SipHash13 h;
  h.write_str(program);
  h.write_str(profile.text);
  h.write_u64(profile.params.size());
  for (const auto& p : profile.params) {
    h.write_str(p.name);
    if (per_run_file && p.value == *per_run_file) {
      h.write_u64(1);
      h.write_str("per-run file");
    } else {
      h.write_u64(0);
      h.write_str(p.value);
    }
  }
  for (const auto& c : profile.own_copies) h.write_str(c);
  h.write_u64(profile.own_temps.size());
  for (const auto& t : profile.own_temps) h.write_str(t);
  for (const auto& l : profile.cache_layers) {
    h.write_str(l.folder);
    h.write_str(l.layer);
  }
  return h.finish();
}

struct Prepared {
  SandboxProfile profile;
  std::optional<std::string> failure;
  SandboxRequest request;
  bool refused = false;  // the failure stops the program even where a sandbox may be left out
};

// The request the decision walls a program of the agent's by.
SandboxRequest walled_request(const SandboxEnv& env, const SandboxAgent& agent, AgentClass agent_class,
                              const std::optional<std::string>& extra_folder, const SandboxDecision& decision) {
  SandboxRequest req = build_sandbox_request(env, agent, agent_class, extra_folder, decision.broad);
  if (req.broad && decision.whole_computer) req.full_access = true;
  return req;
}

// A root that is gone (a workspace removed or moved away while a step of it was on its way) is
// no place to write: the sandbox program makes a missing folder a rule lets the run write, and
// would so make the workspace again at its old path.
void drop_gone_roots(SandboxRequest& req) {
  std::erase_if(req.roots, [](const std::string& root) {
    struct stat st {};
    return ::lstat(root.c_str(), &st) != 0 && errno == ENOENT;
  });
}

// check_sandbox_profile, with the launch's own file of `per_run_file` not told apart by its name;
// `at_bound` is set where the probe's start was refused beside the agent's run that is going.
std::optional<std::string> check_profile_with(const std::string& sandbox_program, const SandboxProfile& profile,
                                              const std::optional<std::string>& per_run_file, bool* at_bound);

// A request's profile, made and checked with the environment's sandbox program.
Prepared check_request(const SandboxEnv& env, SandboxRequest req) {
  // Walls that cannot hold every repository are no walls: nothing runs, whatever the class.
  if (req.unheld) return Prepared{SandboxProfile{}, req.unheld, req, true};
  // The sandbox program is tried before anything is made in the home or the roots: a launch that
  // does not happen leaves nothing behind.
  if (auto failure = check_sandbox_profile(env.sandbox_program, SandboxProfile{std::string(kProfileBase), {}, {}}))
    return Prepared{build_sandbox_profile(req), failure, req};
  drop_gone_roots(req);
  make_protected_names(req);
  Prepared out{build_sandbox_profile(req), std::nullopt, req};
  // Refused for now, not unavailable: nothing runs in its place without the walls.
  out.failure = check_profile_with(env.sandbox_program, out.profile, req.mcp_config_file, &out.refused);
  return out;
}

// Builds the profile for the agent and checks it with the environment's sandbox program.
Prepared build_and_check(const SandboxEnv& env, const SandboxAgent& agent, AgentClass agent_class,
                         const std::optional<std::string>& extra_folder, const SandboxDecision& decision,
                         const std::optional<std::string>& mcp_file,
                         const std::optional<std::string>& codex_home = std::nullopt) {
  SandboxRequest req = walled_request(env, agent, agent_class, extra_folder, decision);
  hold_folders_for_access(req, agent);
  if (mcp_file) req.mcp_config_file = canonicalize_lenient(*mcp_file);
  if (codex_home) req.codex_home = canonicalize_lenient(*codex_home);
  return check_request(env, std::move(req));
}


}  // namespace

std::vector<std::string> sandbox_exec_args(const SandboxProfile& profile) {
  std::vector<std::string> args;
  for (const auto& p : profile.params) {
    args.emplace_back("-D");
    args.push_back(p.name + "=" + p.value);
  }
  for (const auto& c : profile.own_copies) {
    args.emplace_back("-C");
    args.push_back(c);
  }
  for (const auto& t : profile.own_temps) {
    args.emplace_back("-T");
    args.push_back(t);
  }
  for (const auto& l : profile.cache_layers) {
    args.emplace_back(l.held_top ? "-H" : "-L");
    args.push_back(l.folder);
    args.push_back(l.layer);
  }
  args.emplace_back("-p");
  args.push_back(profile.text);
  return args;
}

bool inherited_inside(std::string_view name) {
  // The ways into the desktop session: its buses, keyring, session manager and displays.
  static constexpr std::string_view session[] = {
      "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE",
      "GNOME_KEYRING_CONTROL",    "GNOME_KEYRING_PID",       "GPG_AGENT_INFO",       "SESSION_MANAGER",
      "DISPLAY",                  "WAYLAND_DISPLAY",         "XAUTHORITY"};
  // The engine's own variables hold its settings and secrets; a run needs only these.
  static constexpr std::string_view engine_needed[] = {"PELLAKIN_DATA_DIR"};
  if (rt::scrubbed_from_children(name)) return false;
  for (auto s : session) {
    if (name == s) return false;
  }
  if (name.starts_with("PELLAKIN_")) {
    for (auto e : engine_needed) {
      if (name == e) return true;
    }
    return false;
  }
  return true;
}

process::Command sandbox_command(const std::string& sandbox_program, const std::string& program,
                                 const SandboxProfile& profile, const std::vector<std::string>& programs,
                                 const std::optional<std::string>& journal) {
  process::Command cmd(sandbox_program);
  const auto inherited = cmd.environment();
  for (const auto& [name, value] : inherited) {
    if (!inherited_inside(name)) cmd.env_remove(name);
  }
  // The engine's own folder holds what the run starts of it (`pellakin mcp`, its helpers).
  std::string shown;
  if (auto exe = process::current_exe()) shown = canonicalize_lenient(*exe);
  for (const auto& p : programs) {
    if (p.empty() || p.front() != '/' || p.find(':') != std::string::npos) continue;
    if (!shown.empty()) shown += ':';
    shown += p;
  }
  cmd.env("PK_SANDBOX_SHOW", shown);
  cmd.args(sandbox_exec_args(profile));
  if (journal) cmd.arg("-J").arg(*journal);
  cmd.arg(program);
  return cmd;
}

std::vector<std::string> mcp_document_programs(std::string_view document, const std::string& search_path) {
  std::vector<std::string> out;
  auto parsed = json::parse(document);
  if (!parsed || !parsed->is_object()) return out;
  auto servers = parsed->find("mcpServers");
  if (servers == parsed->end() || !servers->is_object()) return out;
  for (const auto& [name, server] : servers->items()) {
    if (!server.is_object()) continue;
    if (auto command = server.find("command"); command != server.end() && command->is_string()) {
      const std::string& text = command->get_ref<const std::string&>();
      if (auto found = process::find_executable(text, search_path)) out.push_back(*found);
      else if (text.starts_with("/")) out.push_back(text);
    }
    // A script or package an interpreter is given: `node /opt/server/index.js`.
    if (auto args = server.find("args"); args != server.end() && args->is_array()) {
      for (const auto& a : *args) {
        if (a.is_string() && a.get_ref<const std::string&>().starts_with("/")) out.push_back(a.get<std::string>());
      }
    }
  }
  return out;
}

std::optional<std::string> probe_sandbox_profile(const std::string& sandbox_program, const SandboxProfile& profile,
                                                 std::string* gaps) {
  process::Command cmd = sandbox_command(sandbox_program, kProbeProgram, profile);
  cmd.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::pipe);
  auto child = cmd.spawn();
  if (!child) {
    // The spawn error reads "<program>: <system error>"; the notice wants the system's words.
    std::string err = child.error();
    std::string prefix = sandbox_program + ": ";
    if (err.starts_with(prefix)) err = err.substr(prefix.size());
    return fmt::format("sandbox-exec could not start: {}", err);
  }
  std::string err = read_all(child->stderr_pipe());
  auto status = child->wait();
  if (!status) return fmt::format("sandbox-exec could not start: {}", status.error());
  if (gaps) *gaps = warning_lines(err);
  if (status->success()) return std::nullopt;
  std::string line = first_error_line(err);
  if (!line.empty()) return fmt::format("sandbox-exec failed: {}", line);
  return fmt::format("sandbox-exec failed ({})", status_text(*status));
}

std::optional<std::string> check_sandbox_profile(const std::string& sandbox_program, const SandboxProfile& profile) {
  return check_profile_with(sandbox_program, profile, std::nullopt, nullptr);
}

namespace {

std::optional<std::string> check_profile_with(const std::string& sandbox_program, const SandboxProfile& profile,
                                              const std::optional<std::string>& per_run_file, bool* at_bound) {
  std::optional<std::optional<std::string>> verdict;
  {
    std::lock_guard lock(verdicts().lock);
    if (auto it = verdicts().by_program.find(sandbox_program); it != verdicts().by_program.end()) verdict = it->second;
  }
  if (!verdict) {
    SandboxProfile trivial{"(version 1)\n(allow default)", {}};
    std::string gaps;
    auto result = probe_sandbox_profile(sandbox_program, trivial, &gaps);
    std::lock_guard lock(verdicts().lock);
    verdict = verdicts().by_program.emplace(sandbox_program, result).first->second;
    verdicts().gaps_by_program.emplace(sandbox_program, std::move(gaps));
  }
  if (*verdict) return *verdict;

  uint64_t fingerprint = profile_fingerprint(sandbox_program, profile, per_run_file);
  {
    std::lock_guard lock(passed_profiles().lock);
    if (passed_profiles().fingerprints.contains(fingerprint)) return std::nullopt;
  }
  if (auto failure = probe_sandbox_profile(sandbox_program, profile)) {
    // A start refused beside the agent's run that is going says nothing of the profile nor of
    // the program: it is kept for no later check (which would then run nothing walled at all).
    if (refused_beside_the_going_run(*failure)) {
      if (at_bound) *at_bound = true;
      return beside_the_going_run_sentence();
    }
    std::string text = fmt::format("profile rejected: {}", *failure);
    std::lock_guard lock(verdicts().lock);
    verdicts().by_program[sandbox_program] = text;
    return text;
  }
  std::lock_guard lock(passed_profiles().lock);
  passed_profiles().fingerprints.insert(fingerprint);
  return std::nullopt;
}

}  // namespace

std::string sandbox_gaps(const std::string& sandbox_program) {
  std::lock_guard lock(verdicts().lock);
  auto it = verdicts().gaps_by_program.find(sandbox_program);
  return it == verdicts().gaps_by_program.end() ? std::string() : it->second;
}

bool note_notice_once(const std::string& first, const std::string& second) {
  std::lock_guard lock(posted_notices().lock);
  return !posted_notices().pairs.emplace(first, second).second;
}

bool local_sandbox_opt_in(const SandboxAgent& agent) {
  // codex's own sandbox reads the whole disk: a codex run that asks for walls gets a claude run's.
  return (agent.provider == "claude" || agent.provider == "codex") && agent.coding_enabled && agent.coding_sandbox &&
         agent.access == "edit";
}

SandboxDecision sandbox_decision(const SandboxAgent& agent, AgentClass agent_class, const WallVerdict& verdict,
                                 SandboxFor program) {
  SandboxDecision d;
  if (verdict.outcome == WallOutcome::refused) {
    d.refused = true;
    return d;
  }
  const bool walled = verdict.outcome == WallOutcome::walled;
  // A connector agent never runs without a sandbox, whatever verdict reached us; only its
  // program's turn under the coding wall keeps to the program's own sandbox settings.
  d.connector = walled || agent_class != AgentClass::Local;
  if (d.connector)
    d.sandboxed = program == SandboxFor::step || !walled || verdict.mode != WallMode::coding_wall;
  else
    d.sandboxed = agent.protocol_walled || local_sandbox_opt_in(agent);
  d.broad = walled && opens_computer(verdict.mode);
  d.whole_computer = walled && verdict.mode == WallMode::full_computer;
  d.ssh_agent = gets_ssh_agent(SshAgentUser::run, walled ? std::optional(verdict.mode) : std::nullopt);
  return d;
}

bool check_walled(const SandboxAgent& agent, AgentClass agent_class, const WallVerdict& verdict) {
  auto d = sandbox_decision(agent, agent_class, verdict, SandboxFor::step);
  return d.refused || d.sandboxed;
}

process::Command sandbox_command(const Sandboxed& placement, const std::string& program,
                                 const std::optional<std::string>& journal) {
  process::Command command = sandbox_command(placement.program, program, placement.profile, {}, journal);
  if (!placement.ssh_agent) command.env_remove(std::string(kSshAgentVariable));
  return command;
}

// The step walls of every walled one of `writers` in `folder`, narrowed to what all may write;
// how the decisions join: a connector agent's among them, or a protocol agent's whose runs never
// start unwalled, refuses rather than falls back, the ssh agent only where every decision gives
// it. None where no writer's steps are walled.
StepWalls step_walls(const SandboxEnv& env, const std::vector<StepWriter>& writers, const std::string& folder) {
  std::vector<SandboxRequest> requests;
  SharedWalls out;
  for (const auto& w : writers) {
    auto d = sandbox_decision(w.agent, w.agent_class, w.verdict, SandboxFor::step);
    if (d.refused) return Blocked{w.verdict.message};
    if (!d.sandboxed) continue;
    SandboxAgent copy = w.agent;
    copy.workspace = folder;
    requests.push_back(walled_request(env, copy, w.agent_class, std::nullopt, d));
    out.no_fallback = out.no_fallback || d.connector || w.agent.protocol_walled;
    out.ssh_agent = out.ssh_agent && d.ssh_agent;
  }
  if (requests.empty()) return NoSandbox{};
  out.request = narrowest_request(requests);
  return out;
}

std::string blocked_step_text(const Blocked& blocked, std::string_view not_done) {
  if (blocked.at_bound) return blocked.text;
  return fmt::format("sandbox unavailable ({}): {}", blocked.text, not_done);
}

CheckSandbox prepare_check_sandbox(const SandboxEnv& env, const SandboxAgent& agent, AgentClass agent_class,
                                   const WallVerdict& verdict, const std::string& check_folder) {
  return prepare_shared_check_sandbox(env, {StepWriter{agent, agent_class, verdict}}, check_folder);
}

CheckSandbox prepare_shared_check_sandbox(const SandboxEnv& env, const std::vector<StepWriter>& writers,
                                          const std::string& check_folder) {
  return prepare_shared_check_sandbox(env, step_walls(env, writers, check_folder));
}

CheckSandbox prepare_shared_check_sandbox(const SandboxEnv& env, const StepWalls& walls) {
  if (auto* blocked = std::get_if<Blocked>(&walls)) return *blocked;
  auto* shared = std::get_if<SharedWalls>(&walls);
  if (!shared) return NoSandbox{};
  auto prepared = check_request(env, shared->request);
  if (!prepared.failure)
    return Sandboxed{env.sandbox_program, std::move(prepared.profile), std::move(prepared.request), shared->ssh_agent};
  if (shared->no_fallback || prepared.refused) return Blocked{*prepared.failure, prepared.refused};
  return LocalFallback{*prepared.failure};
}

Result<std::optional<SandboxRequest>> engine_step_request(const SandboxEnv& env, const std::vector<StepWriter>& writers,
                                                          const std::string& folder) {
  return engine_step_request(step_walls(env, writers, folder));
}

Result<std::optional<SandboxRequest>> engine_step_request(const StepWalls& walls) {
  if (auto* blocked = std::get_if<Blocked>(&walls)) return fail(blocked->text);
  auto* shared = std::get_if<SharedWalls>(&walls);
  if (!shared) return std::optional<SandboxRequest>{};
  return std::optional<SandboxRequest>(shared->request);
}

CheckSandbox prepare_local_sandbox(const SandboxEnv& env, const SandboxAgent& agent) {
  auto prepared = build_and_check(env, agent, AgentClass::Local, std::nullopt, SandboxDecision{}, std::nullopt);
  if (prepared.failure) return Blocked{*prepared.failure, prepared.refused};
  return Sandboxed{env.sandbox_program, std::move(prepared.profile), std::move(prepared.request)};
}

LaunchSandbox prepare_launch_sandbox(const SandboxEnv& env, const SandboxAgent& agent, AgentClass agent_class,
                                     const WallVerdict& verdict, const LaunchSandboxInput& input) {
  auto d = sandbox_decision(agent, agent_class, verdict, SandboxFor::turn);
  if (d.refused) return LaunchRefused{fmt::format("{} Nothing was started.", verdict.message)};
  if (!d.sandboxed) return LaunchPlain{};
  auto prepared =
      build_and_check(env, agent, agent_class, input.extra_folder, d, input.mcp_temp_file, input.codex_home);
  // The run's walls are the last built before it starts: what it makes is searched anew after.
  for (const auto& root : prepared.request.roots) end_search_before_run(root);
  if (!prepared.failure) return LaunchSandboxed{env.sandbox_program, std::move(prepared.profile)};
  if (prepared.refused) return LaunchRefused{*prepared.failure};
  std::string refusal = fmt::format("sandbox unavailable ({}): nothing was started", *prepared.failure);
  if (agent_class == AgentClass::Local) return LaunchSandboxUnavailable{*prepared.failure, refusal};
  return LaunchRefused{refusal};
}

std::optional<std::string> sandbox_off_notice(const std::string& data_dir, const std::string& agent_id,
                                              const std::string& failure) {
  if (note_notice_once(data_dir, agent_id)) return std::nullopt;
  return fmt::format("Sandbox off for this app run ({}); coding runs are not sandboxed", failure);
}

std::optional<std::string> sandbox_gaps_notice(const std::string& data_dir, const std::string& agent_id,
                                               const std::string& gaps) {
  if (gaps.empty() || note_notice_once(data_dir, agent_id + "#gaps")) return std::nullopt;
  return fmt::format("Sandbox incomplete on this computer ({}); coding runs are sandboxed otherwise", gaps);
}

std::optional<std::string> check_sandbox_off_notice(const std::string& data_dir, const std::string& agent_id,
                                                    const std::string& failure) {
  if (note_notice_once(data_dir, agent_id + "#check")) return std::nullopt;
  return fmt::format("Sandbox off for this app run ({}); run-end checks ran unsandboxed", failure);
}

}  // namespace pellakin::sandbox
