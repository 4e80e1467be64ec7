// pk-sandbox-exec: starts a program under a sandbox profile, with the command line of macOS's
// sandbox-exec:
//
//   pk-sandbox-exec [-D NAME=VALUE]... [-C PATH]... [-T FOLDER]... [-L FOLDER LAYER]... [-J JOURNAL] -p PROFILE PROGRAM [ARGS...]
//
// The profile's file rules are carried out with mounts in a private mount namespace, inside a
// user namespace of its own; the program runs in a process namespace of its own too, with its own
// /proc, no capability and no way to gain one (no_new_privs), for every user, root included. So no
// process outside is visible to it, and nothing of the engine (its environment, descriptors,
// sockets, files) is reachable through /proc. This process stays as the program's keeper: it ends
// as the program ends (exit status or signal) and passes on the signals it gets. A profile it
// cannot read makes it end with status 1 and one line on standard error, before anything is
// changed; a setup the kernel refuses (user namespaces switched off for an ordinary user, no
// process namespace, no /proc of its own) ends it with status 71 and one line saying why, and the
// program is not started.
//
// -C PATH: the program gets a writable copy of the file of its own (a program's state file that
// programs outside load too); the file itself stays as it was.
//
// -T FOLDER: the program gets an empty FOLDER of its own, as it gets /tmp (the engine's TMPDIR,
// which other runs and the host keep files in): its writes there go with it, and of the host's
// folder it sees only the paths the rules and the run name, bound back in.
//
// -L FOLDER LAYER: the program sees FOLDER (a shared cache of the user's) as it is, but writes it
// only in LAYER, a folder of the engine's that holds `upper` and `work` (an overlay over FOLDER)
// and `own` (mounted over FOLDER in its place where no overlay can be made). Nothing the
// program writes there reaches the folder itself. One start at a time writes `upper`; one that
// finds it held writes an upper of its own, laid over `upper` at a later start (layer_uppers.hpp).
//
// -J JOURNAL: what the walls refuse the program (a write, a new file, a removal or a rename that
// meets a mount holding its path) is appended to JOURNAL, a file the program cannot reach
// (refused_writes.hpp), and so is what the program left running at its end, which ends with the
// walls (left_running.hpp).
//
// --nested PROGRAM [ARGS...], alone: run inside the walls, PROGRAM gets a Landlock domain of its
// own below its caller's and nothing else changes (nested_domain.hpp).
//
// -S: the engine's own step (its git), not a run: only the profile's write rules mean anything
// (the profile names no other), and the run's surroundings but its temporary folders are not
// made: the user's runtime sockets and buses, the displays and every path socket stay the host's.
// Its /tmp and /var/tmp are its own and writable (a signing program's buffer, a hook's mktemp),
// with what the rules and the run name bound back as for a run and the displays' socket folders
// too; TMPDIR is /tmp. The namespaces, the read-only mounts, the process cap and the system-call
// filter are the same.
//
// Besides the mounts, for every user: a /tmp and a /var/tmp of its own, empty but for the paths
// under them that the rules name (and the run's own: its working folder, program, home, temporary
// folder and search path) where they may be read, bound back in (the programs' files there
// read-only); an IPC namespace and an empty session keyring of its own
// (and the keyring calls refused), a new session, a /dev of its own (null, zero, full, random,
// urandom, tty, its own pts and shm), the kernel's files under /proc and /sys read-only, the
// user's runtime sockets (its session bus among them), the displays' socket folders and the
// system bus covered, no set-user-id bit settable, nor a set-group-id one but on folders (a
// system-call filter; the namespace's first process sets that one for the program), no write
// through a file's second name (a file of more than one link gets a copy of its own at its first
// write or change of its mode, owner, times or attributes) nor to git's object files (never
// written, truncated, removed or replaced, nor their metadata changed: the first process carries
// out the program's writes of what exists, its unlinks, renames and changes of metadata, and
// refuses them by name where a mount held the path read-only, once the host's replacing of the
// file took that mount away: held_names.hpp), no
// connection to abstract sockets bound outside (Landlock, where the kernel has the scope), and a
// cap on the run's processes (a pids cgroup for root, the limit of its own user namespace for
// everyone else). Of the host's path sockets, wherever they live, the program reaches only those
// an allowing connection rule names (Landlock, where the kernel can limit them); its own sockets
// it always reaches. What the kernel cannot give is said on standard error as the program starts.
//
// Carried out: every path a file rule names that exists when the program starts is decided by
// the last matching rule, and so is everything below it down to the next named path. Writes
// that are denied meet a read-only mount; reads that are denied meet an empty read-only folder
// or file laid over the path; paths kept from removal become mount points; programs whose start
// is denied are covered the same way. Not carried out: rules for a path that does not exist when
// the program starts (a mount cannot stop its creation), which includes names a prefix or a
// regular expression would match but that appear later or lie deeper than the entries of the
// folder it is anchored at, and paths removed while the mounts are made (another run's files);
// network rules other than those that name sockets by path (a denied socket is covered like a
// file; an allowed one that appears later, outside the program, stays out of reach), Mach, Apple-event, launch and preference rules (no meaning here).
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/src/sandbox/exec/bound_ports.hpp"
#include "engine/src/sandbox/exec/confine.hpp"
#include "engine/src/sandbox/exec/keepers.hpp"
#include "engine/src/sandbox/exec/login_covers.hpp"
#include "engine/src/sandbox/exec/mount_plan.hpp"
#include "engine/src/sandbox/exec/namespace_heir.hpp"
#include "engine/src/sandbox/exec/nested_domain.hpp"
#include "engine/src/sandbox/exec/policy.hpp"
#include "engine/src/sandbox/exec/refused_writes.hpp"
#include "engine/src/sandbox/exec/run_needs.hpp"
#include "engine/src/sandbox/exec/setup.hpp"
#include "engine/src/sandbox/exec/sockets.hpp"

namespace {

using namespace pellakin::sandbox_exec;

std::string read_proc_file(const char* path) {
  std::string text;
  FILE* f = std::fopen(path, "re");
  if (!f) return text;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// A user namespace of our own clears the parent-death signal the engine asked for: it is set
// again once inside, so the keeper, and with it the program, still ends with the engine.
struct DeathSignal {
  int signal = 0;
  pid_t parent = 0;
};

DeathSignal read_death_signal() {
  DeathSignal d;
  (void)::prctl(PR_GET_PDEATHSIG, &d.signal);
  d.parent = ::getppid();
  return d;
}

void keep_death_signal(const DeathSignal& d) {
  if (d.signal == 0) return;
  if (::prctl(PR_SET_PDEATHSIG, d.signal) != 0) die(71, std::string("cannot keep the parent-death signal: ") + std::strerror(errno));
  if (::getppid() != d.parent) ::_exit(71);  // the engine ended meanwhile
}

// Who the run is, as the engine's processes see it: a holder of a machine-wide lock inside can
// be told gone from outside, where its own process ids mean nothing.
void name_the_run() {
  char ns[64] = {};
  if (::readlink("/proc/self/ns/pid", ns, sizeof ns - 1) > 0) {
    ::setenv("PK_SANDBOX_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("PK_SANDBOX_PID_NS", ns, 1);
  }
}

// A refusal before the mounts: the cap's group goes, and nothing was started.
[[noreturn]] void refuse(const CapGroup& cap_group, const std::string& why) {
  leave_process_cap_group(cap_group);
  die(71, why);
}

}  // namespace

constexpr const char* kUsage =
    "(usage: pk-sandbox-exec [-S] [-D NAME=VALUE]... [-C PATH]... [-T FOLDER]... [-L|-H FOLDER LAYER]... [-J JOURNAL] -p PROFILE PROGRAM [ARGS...])";

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kNestedOption) == 0) run_nested(argc - 2, argv + 2);
  std::map<std::string, std::string> params;
  std::optional<std::string> profile;
  std::vector<std::string> own_copies;
  std::vector<CacheLayerArg> layers;
  std::vector<std::string> own_temps;
  bool engine_step = false;
  std::string journal;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-D") {
      if (++i >= argc) die(2, "-D needs NAME=VALUE");
      std::string def = argv[i];
      auto eq = def.find('=');
      if (eq == std::string::npos || eq == 0) die(2, "-D needs NAME=VALUE, not " + def);
      params[def.substr(0, eq)] = def.substr(eq + 1);
    } else if (a == "-C") {
      if (++i >= argc || argv[i][0] != '/') die(2, "-C needs an absolute path");
      own_copies.emplace_back(argv[i]);
    } else if (a == "-T") {
      if (++i >= argc || argv[i][0] != '/') die(2, "-T needs an absolute path");
      own_temps.emplace_back(argv[i]);
    } else if (a == "-L" || a == "-H") {
      if (i + 2 >= argc || argv[i + 1][0] != '/' || argv[i + 2][0] != '/') die(2, a + " needs two absolute paths");
      layers.push_back({argv[i + 1], argv[i + 2], a == "-H"});
      i += 2;
    } else if (a == "-J") {
      if (++i >= argc || argv[i][0] != '/') die(2, "-J needs an absolute path");
      journal = argv[i];
    } else if (a == "-S") {
      engine_step = true;
    } else if (a == "-p") {
      if (++i >= argc) die(2, "-p needs the profile text");
      profile = argv[i];
    } else if (a == "--") {
      ++i;
      break;
    } else if (!a.empty() && a.front() == '-') {
      die(2, "unknown option " + a + " " + kUsage);
    } else {
      break;
    }
  }
  if (!profile) die(2, std::string("no profile given ") + kUsage);
  if (i >= argc) die(2, std::string("no program given ") + kUsage);
  std::string program = argv[i];
  std::vector<std::string> args(argv + i + 1, argv + argc);

  // 1. The profile, read before anything is changed.
  auto read = read_profile(*profile, params, false);
  if (!read) die(1, "unusable profile: " + read.error());
  // Every path by its one canonical form, before anything reads the rules.
  HostFiles files;
  keep_registry_login_files(*read, files);
  const std::optional<Policy> policy = with_canonical_paths(std::move(*read), files);

  const uid_t uid = ::geteuid();
  // The working folder is entered again through the new mounts, so that relative paths see
  // what absolute ones see.
  char* cwd = ::getcwd(nullptr, 0);
  std::string workdir = cwd ? cwd : "/";
  std::free(cwd);
  const DeathSignal death = read_death_signal();

  // 2. The host's path sockets the profile names, told apart before any mount hides one, and the
  // user's ssh agent wherever it lives (the engine passes its address only where a run may use it).
  const std::string ssh_agent = ssh_agent_socket();
  std::optional<std::vector<std::string>> sockets;
  if (!engine_step) {
    sockets = reachable_sockets(*policy, bound_socket_paths(read_proc_file("/proc/net/unix")));
    if (!ssh_agent.empty()) sockets->push_back(ssh_agent);
  }

  // The journal of what the walls refuse, opened while its folder is still the host's.
  // What this start makes before its plan, which the plan then finds.
  std::vector<std::string> made;
  if (!journal.empty()) {
    open_refusal_journal(journal);
    open_bound_ports(journal, policy->refused_ports);
    made.push_back(journal);
  }

  // 3. The plan of every mount, made over the host's files before any is made.
  // The engine's own step writes its roots and grants only, none of which it may make: a
  // workspace removed since its walls were found is not made again.
  if (!engine_step) make_missing_writable_folders(*policy, made);
  if (!engine_step) {
    std::vector<std::string> layered;
    for (const auto& l : layers) layered.push_back(l.folder);
    make_missing_layered_folders(*policy, layered, made);
  }
  PlanInput input;
  input.needed = run_paths(workdir, program, own_temps, &input.read_only);
  const std::string mountinfo = read_proc_file("/proc/self/mountinfo");
  input.mounts = read_mountinfo(mountinfo);
  input.own_copies = own_copies;
  input.own_temps = own_temps;
  if (!engine_step) input.layers = layers;
  input.engine_step = engine_step;
  input.uid = uid;
  input.ssh_agent = ssh_agent;
  // What was made since the rules were read is found now.
  files.forget_missing(made);
  const MountPlan plan = plan_mounts(*policy, input, files);
  // The host's TMPDIR is read-only in the step, as every folder it does not write, and in a run
  // where it is shown from the host beside the home; the home is no run's temporary folder
  // either: the private /tmp is theirs.
  if (engine_step || !run_tmpdir_writable(*policy)) ::setenv("TMPDIR", "/tmp", 1);
  name_the_run();

  // Outside every namespace and cap, the process that lets go of the layers' overlays once the
  // keeper has ended (namespace_heir.hpp): the engine's steps have none.
  const int heir = !engine_step && !layers.empty() ? start_namespace_heir() : -1;

  // 4. The process cap's group (root is held by no process limit: a group of its own caps its run).
  const CapGroup cap_group = join_process_cap_group(mountinfo);
  std::string uncapped;
  if (cap_group.path.empty() && uid == 0) uncapped = "the run's processes are not capped: no pids cgroup could be made";

  // 5. The namespaces; then, inside them, the process cap of the user namespace and a keyring of
  // its own.
  auto namespaces = enter_namespaces();
  if (!namespaces) refuse(cap_group, namespaces.error());
  if (namespaces->own_user)
    if (auto r = limit_processes(); !r) refuse(cap_group, r.error());
  if (auto r = join_own_keyring(); !r) refuse(cap_group, r.error());
  keep_death_signal(death);

  // 6. The mounts, in the plan's order.
  if (auto r = apply_plan(plan); !r) die(71, "cannot set up the sandbox: " + r.error());
  hand_to_heir(heir);

  // 7. This process stays the program's keeper; the process namespace's first process starts the
  // program's own, which confines itself and becomes the program (keepers.hpp).
  run_in_own_processes(
      {workdir, program, args, cap_group, uncapped, std::move(sockets), !engine_step, namespaces->own_user, plan.held,
       plan.hidden_files, plan.hidden_once_made, plan.shut_folders, policy->refused_ports});
}
