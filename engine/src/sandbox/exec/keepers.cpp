#include "engine/src/sandbox/exec/keepers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/src/sandbox/exec/bound_ports.hpp"
#include "engine/src/sandbox/exec/confine.hpp"
#include "engine/src/sandbox/exec/cover_reads.hpp"
#include "engine/src/sandbox/exec/hidden_files.hpp"
#include "engine/src/sandbox/exec/left_running.hpp"
#include "engine/src/sandbox/exec/lone_packs.hpp"
#include "engine/src/sandbox/exec/unseen_entries.hpp"
#include "engine/src/sandbox/exec/mode_supervisor.hpp"
#include "engine/src/sandbox/exec/refused_writes.hpp"
#include "engine/src/sandbox/exec/setup.hpp"
#include "engine/src/sandbox/exec/socket_binds.hpp"

namespace pellakin::sandbox_exec {

namespace {

// The signals a caller sends to stop or steer the program; each keeper hands them down. (The
// first process of a namespace gets no signal it has no handler for, so it needs these.)
constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGWINCH};

volatile sig_atomic_t g_below = 0;

void pass_on(int sig) {
  if (g_below > 0) ::kill(g_below, sig);
}

void hand_signals_to(pid_t below) {
  g_below = below;
  struct sigaction sa {};
  sa.sa_handler = pass_on;
  sa.sa_flags = SA_RESTART;
  ::sigemptyset(&sa.sa_mask);
  for (int sig : kPassedOn) ::sigaction(sig, &sa, nullptr);
}

sigset_t passed_on_set() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int sig : kPassedOn) ::sigaddset(&set, sig);
  return set;
}

// Waits for `pid`, reaping every other child that ends meanwhile (orphans of the namespace).
int wait_for(pid_t pid) {
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(-1, &status, 0);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) die(71, std::string("cannot wait for the program: ") + std::strerror(errno));
  }
}

void on_child_end(int) {}

// The same, answering the filter's `listener` (none: -1) meanwhile and recording the covers'
// reads as they come: a child's end (SIGCHLD, let in only while waiting), a waiting call or a
// read wakes it.
int wait_for(pid_t pid, int listener) {
  struct sigaction sa {};
  sa.sa_handler = on_child_end;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGCHLD, &sa, nullptr);
  sigset_t child, waiting;
  ::sigemptyset(&child);
  ::sigaddset(&child, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child, &waiting);
  ::sigdelset(&waiting, SIGCHLD);
  for (;;) {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (got == pid) return status;
    }
    if (got < 0 && errno != EINTR) die(71, std::string("cannot wait for the program: ") + std::strerror(errno));
    // A negative descriptor is left out of the poll.
    pollfd on[2] = {{listener, POLLIN, 0}, {cover_reads_fd(), POLLIN, 0}};
    if (on[0].fd < 0 && on[1].fd < 0) return wait_for(pid);
    if (::ppoll(on, 2, nullptr, &waiting) <= 0) continue;
    if (on[1].revents & POLLIN) note_cover_reads_so_far();
    if (on[0].revents & POLLIN) {
      answer_call(listener);
    } else if (on[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      ::close(listener);  // no filtered process is left to call
      listener = -1;
    }
  }
}

// Ends this process as `status` says the program ended.
[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // the program's own core, if any, is already written
  ::signal(sig, SIG_DFL);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

// Whether the first process reads a caller that made itself undumpable: where it answers the
// run's writes, in a user namespace of the run's own (its capability reaches no process outside).
bool reads_undumpable(const Launch& launch) { return launch.guard_writes && launch.own_user; }

// Whether the first process answers the program's opens that may read too: only where a hidden
// file's cover can go with its file, or where the host may make a hidden file in a place the run
// may add to, so no other run pays for the answers.
bool guards_reads(const Launch& launch) {
  return launch.guard_writes && (!launch.hidden.empty() || !launch.hidden_once_made.empty());
}

// The program's own process, below the first: no power left, its signals as they were, a session,
// socket scope and system-call filter of its own (the filter's listener handed up `channel`),
// what the set-up could not give said, and then the program in its place.
[[noreturn]] void confine_and_exec(const Launch& launch, int channel, const sigset_t& original_mask) {
  // Closed here, not forgotten: the list is the first process's memory too until the exec.
  for (int fd : detached_mounts()) ::close(fd);
  if (auto r = drop_all_privileges(); !r) die(71, "cannot set up the sandbox: " + r.error());
  for (int sig : kPassedOn) ::signal(sig, SIG_DFL);
  const std::string unseen = shut_new_entries();
  auto confined = confine_program(launch.sockets, launch.guard_writes, guards_reads(launch), reads_undumpable(launch));
  if (!confined) die(71, "cannot set up the sandbox: " + confined.error());
  hand_over_listener(channel, confined->listener);
  // The program keeps neither end: only the first process holds the listener.
  if (confined->listener >= 0) ::close(confined->listener);
  ::close(channel);
  const std::string* texts[] = {&launch.warning, &confined->warning, &unseen};
  for (const std::string* text : texts) {
    if (text->empty()) continue;
    std::string line = "pk-sandbox-exec: " + *text + "\n";
    (void)!::write(2, line.data(), line.size());
  }
  ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  auto [message, status] = exec_program(launch.program, launch.args);
  die(status, message);
}

// Process 1 of the new namespace. `report` carries the program's wait status up.
[[noreturn]] void be_first_process(const Launch& launch, int report, const sigset_t& original_mask) {
  close_cap_group(launch.cap_group);
  keep_held_names(launch.held);
  refuse_listening_on(launch.refused_ports);
  if (guards_reads(launch)) keep_hidden_files(launch.hidden, launch.hidden_once_made);
  // The keeper above may be killed at any moment: then everything here ends with it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(71, std::string("cannot follow the keeper: ") + std::strerror(errno));
  pollfd above{report, 0, 0};
  if (::poll(&above, 1, 0) == 1 && (above.revents & POLLERR)) ::_exit(71);

  if (auto r = mount_own_proc(); !r) die(71, "cannot set up the sandbox: " + r.error());
  // What the shut folders hold, as the program's /proc shows it too.
  if (launch.guard_writes) keep_shut_folders(launch.shut);
  if (::chdir(launch.workdir.c_str()) != 0)
    die(71, "cannot enter the working folder " + launch.workdir + ": " + std::strerror(errno));

  // The filter's listener comes up this channel; this process answers it, unfiltered.
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel) != 0)
    die(71, std::string("cannot make a socket pair: ") + std::strerror(errno));
  // The program's process shares this one's memory until its exec (a fork would copy the page
  // tables of this process and then each page either side writes): its steps are calls on its own
  // process only, and this one waits meanwhile. None of them is one the filter hands up to this
  // process, which answers only once the program runs.
  watch_cover_reads();
  pid_t program = ::vfork();
  if (program < 0) die(71, std::string("cannot start the program: ") + std::strerror(errno));
  if (program == 0) {
    ::close(report);
    ::close(channel[0]);
    confine_and_exec(launch, channel[1], original_mask);
  }
  ::close(channel[1]);
  hand_signals_to(program);
  ::sigprocmask(SIG_SETMASK, &original_mask, nullptr);
  // This keeper needs no power either once the program is on its way; so the mode changes it
  // makes for the program are made with the program's own ids and nothing more.
  if (auto r = drop_all_privileges(reads_undumpable(launch)); !r) {
    ::kill(program, SIGKILL);
    die(71, "cannot set up the sandbox: " + r.error());
  }
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  int listener = take_listener(channel[0]);
  ::close(channel[0]);
  // Without a listener no bind is answered here: the user learns their servers' ports are open.
  if (listener < 0 && launch.guard_writes) note_unkept_ports(launch.refused_ports);
  // Nor recorded: the engine finds the run's sockets by its processes instead.
  if (listener < 0) note_binds_unseen();
  // The program is on its way: the kernel's wait for the detached mounts to go overlaps it.
  let_go_of_detached_mounts();
  int status = wait_for(program, listener);
  take_away_lone_packs();
  note_cover_reads();
  // What still runs ends with this process: the engine tells the user of it.
  if (launch.guard_writes) note_left_running(program);
  (void)!::write(report, &status, sizeof status);
  // Ending here ends every process the program left in the namespace.
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

void die(int status, const std::string& message) {
  std::string line = "pk-sandbox-exec: " + message;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  (void)!::write(2, line.data(), line.size());
  remove_bound_ports();
  ::_exit(status);
}

void run_in_own_processes(const Launch& launch) {
  sigset_t passed = passed_on_set(), original;
  ::sigprocmask(SIG_BLOCK, &passed, &original);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) die(71, std::string("cannot make a pipe: ") + std::strerror(errno));

  pid_t first = ::fork();
  if (first < 0) die(71, std::string("cannot start the sandbox's first process: ") + std::strerror(errno));
  if (first == 0) {
    ::close(report[0]);
    be_first_process(launch, report[1], original);
  }
  ::close(report[1]);
  // The first process holds its own copies until the program is on its way.
  let_go_of_detached_mounts();
  hand_signals_to(first);
  ::sigprocmask(SIG_SETMASK, &original, nullptr);

  sweep_stale_cap_groups(launch.cap_group);
  int status = wait_for(first);
  int program_status = 0;
  ssize_t n;
  while ((n = ::read(report[0], &program_status, sizeof program_status)) < 0 && errno == EINTR) {
  }
  // The namespace is empty once its first process is reaped.
  leave_process_cap_group(launch.cap_group);
  remove_bound_ports();
  end_as(n == sizeof program_status ? program_status : status);
}

}  // namespace pellakin::sandbox_exec
