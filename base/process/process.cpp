#include "base/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/fs/files.hpp"
#include "base/process/lookup.hpp"

extern char** environ;

namespace pellakin::process {

std::string ExitStatus::describe() const {
  if (signal) return fmt::format("signal {}", signal);
  return fmt::format("exit status {}", code);
}

ExitStatus decode_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

Command::Command(std::string program) : program_(std::move(program)) {
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env_.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
}

Command& Command::arg0(std::string name) {
  arg0_ = std::move(name);
  return *this;
}
Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::args(const std::vector<std::string>& a) {
  args_.insert(args_.end(), a.begin(), a.end());
  return *this;
}
Command& Command::env(const std::string& key, std::string value) {
  env_[key] = std::move(value);
  return *this;
}
Command& Command::env_remove(const std::string& key) {
  env_.erase(key);
  return *this;
}
Command& Command::env_clear() {
  env_.clear();
  return *this;
}
Command& Command::cwd(std::string folder) {
  cwd_ = std::move(folder);
  return *this;
}
Command& Command::std_in(Stdio s) {
  in_ = s;
  return *this;
}
Command& Command::std_out(Stdio s) {
  out_ = s;
  return *this;
}
Command& Command::std_err(Stdio s) {
  err_ = s;
  return *this;
}
Command& Command::stderr_to_stdout() {
  err_to_out_ = true;
  return *this;
}
Command& Command::output_to_file(std::string path) {
  output_file_ = std::move(path);
  return *this;
}
Command& Command::input_fd3() {
  fd3_ = true;
  return *this;
}
Command& Command::pass_fd3(int fd, std::shared_ptr<void> owner) {
  passed_fd3_ = fd;
  fd3_owner_ = std::move(owner);
  return *this;
}

Command& Command::new_process_group(bool on) {
  new_group_ = on;
  return *this;
}

Command& Command::on_terminal(std::string terminal_path) {
  terminal_ = std::move(terminal_path);
  return *this;
}

std::optional<std::string> Command::env_value(const std::string& key) const {
  auto it = env_.find(key);
  if (it == env_.end()) return std::nullopt;
  return it->second;
}

Command& Command::die_with_parent(bool on) {
  die_with_parent_ = on;
  return *this;
}

namespace {

std::atomic<int> children_umask{-1};

}  // namespace

void set_children_umask(mode_t mask) { children_umask.store(static_cast<int>(mask & 0777)); }

mode_t children_mode(mode_t mode) {
  int mask = children_umask.load();
  if (mask < 0) {
    // Children get ours: read from the kernel, since umask() would change it for every thread.
    mask = 022;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, "Umask:", 6) == 0) mask = static_cast<int>(std::strtol(line + 6, nullptr, 8)) & 0777;
      std::fclose(status);
    }
  }
  return mode & ~static_cast<mode_t>(mask) & 07777;
}

namespace {

// What happens in the child between the fork and the exec, in order: the session or group, then
// the descriptors, then the folder. The spawn routine does it, or our own child code when the
// routine cannot (the parent-death signal).
struct DescriptorStep {
  enum Kind { open, dup } kind;
  int fd = -1;      // dup: the source
  int target = -1;  // the child's descriptor
  const char* path = nullptr;
  int flags = 0;
};

struct ChildSteps {
  std::vector<DescriptorStep> descriptors;
  int close_from = 3;
  const char* folder = nullptr;
  bool new_session = false;
  bool own_group = false;
  bool die_with_parent = false;
  int umask = -1;  // the child's, when it differs from ours
};

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fs::errno_text(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

int spawn_with_routine(pid_t& pid, const char* path, const ChildSteps& steps, char* const* argv, char* const* envp) {
  SpawnResources res;
  for (const auto& step : steps.descriptors) {
    if (step.kind == DescriptorStep::open)
      posix_spawn_file_actions_addopen(&res.actions, step.target, step.path, step.flags, 0);
    else
      posix_spawn_file_actions_adddup2(&res.actions, step.fd, step.target);
  }
  posix_spawn_file_actions_addclosefrom_np(&res.actions, steps.close_from);
  if (steps.folder) posix_spawn_file_actions_addchdir_np(&res.actions, steps.folder);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&res.attr, &all);
  posix_spawnattr_setsigmask(&res.attr, &none);
  if (steps.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (steps.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&res.attr, 0);
  }
  posix_spawnattr_setflags(&res.attr, flags);
  return posix_spawn(&pid, path, &res.actions, &res.attr, argv, envp);
}

// The child, on our memory: only system calls from here to the exec, and no return. A failed
// step writes its errno to `report` (close-on-exec, so a successful exec closes it unwritten).
[[noreturn]] void run_child_steps(const char* path, const ChildSteps& steps, char* const* argv, char* const* envp,
                                  pid_t parent, int report) {
  auto fail_with = [report](int err) {
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  };
  if (steps.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_with(errno);
    // The parent may have ended before the signal was asked for.
    if (::getppid() != parent) ::_exit(127);
  }
  if (steps.umask >= 0) ::umask(static_cast<mode_t>(steps.umask));
  if (steps.new_session && ::setsid() < 0) fail_with(errno);
  if (!steps.new_session && steps.own_group && ::setpgid(0, 0) != 0) fail_with(errno);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &dfl, nullptr);  // the C library's own signals refuse, harmlessly
  }
  for (const auto& step : steps.descriptors) {
    if (step.kind == DescriptorStep::open) {
      const int fd = ::open(step.path, step.flags, 0);
      if (fd < 0) fail_with(errno);
      if (fd != step.target) {
        if (::dup2(fd, step.target) < 0) fail_with(errno);
        ::close(fd);
      }
    } else if (step.fd == step.target) {
      if (::fcntl(step.fd, F_SETFD, 0) != 0) fail_with(errno);
    } else if (::dup2(step.fd, step.target) < 0) {
      fail_with(errno);
    }
  }
  // Everything from close_from on but the report pipe, which closes at the exec.
  if (report > steps.close_from) ::close_range(static_cast<unsigned>(steps.close_from), static_cast<unsigned>(report - 1), 0);
  ::close_range(static_cast<unsigned>(std::max(report + 1, steps.close_from)), ~0U, 0);
  if (steps.folder && ::chdir(steps.folder) != 0) fail_with(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  fail_with(errno);
  ::_exit(127);
}

// The one thread that starts children which die with us: it lives as long as the process, with
// every signal blocked (so none runs a handler in a child before its reset) but SIGCHLD. A child's
// end signals the thread that started it, and one blocked there is kept for the whole process
// instead of dropped: it would cut another thread's recv under SO_RCVTIMEO short with EINTR.
class SpawnerThread {
 public:
  static SpawnerThread& get() {
    static SpawnerThread* one = new SpawnerThread();  // never destroyed: its thread never ends
    return *one;
  }
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = ++queued_;
    jobs_.push_back(&job);
    wake_.notify_all();
    wake_.wait(lock, [&] { return done_ >= ticket; });
  }

 private:
  SpawnerThread() {
    sigset_t all, old;
    sigfillset(&all);
    sigdelset(&all, SIGCHLD);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { loop(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      const std::function<void()>* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      (*job)();
      lock.lock();
      ++done_;
      wake_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<const std::function<void()>*> jobs_;
  uint64_t queued_ = 0;
  uint64_t done_ = 0;
};

int spawn_with_own_steps(pid_t& pid, const char* path, const ChildSteps& steps, char* const* argv,
                            char* const* envp) {
  int result = 0;
  SpawnerThread::get().run([&] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result = errno;
      return;
    }
    UniqueFd read_end(fds[0]);
    // Above every descriptor the child's steps write to.
    UniqueFd write_end(::fcntl(fds[1], F_DUPFD_CLOEXEC, 4));
    ::close(fds[1]);
    if (!write_end) {
      result = errno;
      return;
    }
    const pid_t parent = ::getpid();
    // The child shares our memory until its exec, as the spawn routine's own does: a fork would
    // copy the page tables of the whole engine for a child that only runs system calls and
    // execs. This thread waits meanwhile, and the child changes nothing the parent reads.
    const pid_t child = ::vfork();
    if (child < 0) {
      result = errno;
      return;
    }
    if (child == 0) run_child_steps(path, steps, argv, envp, parent, write_end.get());
    write_end.reset();
    int err = 0;
    ssize_t n;
    while ((n = ::read(read_end.get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof err)) {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      result = err;
      return;
    }
    pid = child;
  });
  return result;
}

}  // namespace

Command& Command::refuse(std::string why) {
  refusal_ = std::move(why);
  return *this;
}

Result<Child> Command::spawn() const {
  if (refusal_) return fail(*refusal_);
  std::string path = program_;
  if (program_.find('/') == std::string::npos) {
    auto found = find_executable(program_, env_value("PATH").value_or(""));
    if (!found) return failf("{}: program not found", program_);
    path = *found;
  }

  ChildSteps steps;
  Child child;
  UniqueFd child_in, child_out, child_err;
  auto setup = [&](Stdio mode, int target, bool parent_reads, UniqueFd& parent_end, UniqueFd& child_end) -> Status {
    if (mode == Stdio::null) {
      steps.descriptors.push_back({DescriptorStep::open, -1, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY});
    } else if (mode == Stdio::pipe) {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      if (parent_reads) {
        parent_end = std::move(p->first);
        child_end = std::move(p->second);
      } else {
        parent_end = std::move(p->second);
        child_end = std::move(p->first);
      }
      steps.descriptors.push_back({DescriptorStep::dup, child_end.get(), target});
    }
    return {};
  };
  if (terminal_) {
    // Opened after the child's setsid and without O_NOCTTY, the terminal becomes the new
    // session's controlling terminal (Linux); nothing but the spawn routine runs in the child.
    steps.descriptors.push_back({DescriptorStep::open, -1, 0, terminal_->c_str(), O_RDWR});
    steps.descriptors.push_back({DescriptorStep::dup, 0, 1});
    steps.descriptors.push_back({DescriptorStep::dup, 0, 2});
  } else {
    if (auto r = setup(in_, 0, false, child.in_, child_in); !r) return std::unexpected(r.error());
    if (output_file_) {
      steps.descriptors.push_back({DescriptorStep::open, -1, 1, output_file_->c_str(), O_WRONLY | O_APPEND});
      steps.descriptors.push_back({DescriptorStep::dup, 1, 2});
    } else if (auto r = setup(out_, 1, true, child.out_, child_out); !r) {
      return std::unexpected(r.error());
    } else if (err_to_out_) {
      steps.descriptors.push_back({DescriptorStep::dup, 1, 2});
    } else if (auto r = setup(err_, 2, true, child.err_, child_err); !r) {
      return std::unexpected(r.error());
    }
  }
  UniqueFd child_fd3;
  if (fd3_) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    child.fd3_ = std::move(p->second);
    child_fd3 = std::move(p->first);
    // A read end that is descriptor 3 already would keep its close-on-exec through the dup2.
    if (child_fd3.get() == 3) child_fd3 = UniqueFd(::fcntl(3, F_DUPFD_CLOEXEC, 4));
    if (!child_fd3) return fail(fs::errno_text(errno));
    steps.descriptors.push_back({DescriptorStep::dup, child_fd3.get(), 3});
  } else if (passed_fd3_ >= 0) {
    int source = passed_fd3_;
    if (source == 3) {
      child_fd3 = UniqueFd(::fcntl(3, F_DUPFD_CLOEXEC, 4));
      if (!child_fd3) return fail(fs::errno_text(errno));
      source = child_fd3.get();
    }
    steps.descriptors.push_back({DescriptorStep::dup, source, 3});
  }
  // Whatever descriptor of ours lacks close-on-exec still stays out of the child.
  steps.close_from = fd3_ || passed_fd3_ >= 0 ? 4 : 3;
  if (cwd_) steps.folder = cwd_->c_str();
  // A session leader leads its own group; setpgid would refuse it.
  steps.new_session = terminal_.has_value();
  steps.own_group = new_group_;
  steps.die_with_parent = die_with_parent_;
  steps.umask = children_umask.load();

  std::vector<std::string> argv_store;
  argv_store.reserve(args_.size() + 1);
  argv_store.push_back(arg0_.value_or(program_));
  argv_store.insert(argv_store.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  env_store.reserve(env_.size());
  for (const auto& [k, v] : env_) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // The spawn routine can set neither the parent-death signal nor the umask.
  const int rc = die_with_parent_ || steps.umask >= 0
                     ? spawn_with_own_steps(pid, path.c_str(), steps, argv.data(), envp.data())
                     : spawn_with_routine(pid, path.c_str(), steps, argv.data(), envp.data());
  if (rc != 0) {
    // Entering the folder and starting the program fail with the same errors; a folder that
    // cannot be entered is the cause whenever it is one.
    if (cwd_) {
      struct stat st {};
      int folder_error = 0;
      if (::stat(cwd_->c_str(), &st) != 0) folder_error = errno;
      else if (!S_ISDIR(st.st_mode)) folder_error = ENOTDIR;
      else if (::access(cwd_->c_str(), X_OK) != 0) folder_error = errno;
      if (folder_error == ENOENT) return failf("the working folder {} does not exist", *cwd_);
      if (folder_error != 0) return failf("the working folder {}: {}", *cwd_, fs::errno_text(folder_error));
    }
    return failf("{}: {}", program_, fs::errno_text(rc));
  }
  child.pid_ = pid;
  child.pgid_ = (terminal_ || new_group_) ? pid : 0;
  return child;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)), pgid_(o.pgid_), in_(std::move(o.in_)), out_(std::move(o.out_)),
      err_(std::move(o.err_)), fd3_(std::move(o.fd3_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0) {
      kill();
      (void)wait();
    }
    pid_ = std::exchange(o.pid_, 0);
    pgid_ = o.pgid_;
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    fd3_ = std::move(o.fd3_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) {
    kill();
    (void)wait();
  }
}

Status Child::wait_exited() const {
  if (pid_ <= 0) return fail("the process was already waited for");
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno == EINTR) continue;
    return fail(fs::errno_text(errno));
  }
  return {};
}

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return fail("the process was already waited for");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno == EINTR) continue;
    int err = errno;
    pid_ = 0;
    return fail(fs::errno_text(err));
  }
  pid_ = 0;
  return decode_wait_status(status);
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (pid_ <= 0) return fail("the process was already waited for");
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return std::nullopt;
  pid_ = 0;
  if (r < 0) return fail(fs::errno_text(errno));
  return decode_wait_status(status);
}

void Child::kill() {
  if (pid_ <= 0) return;
  if (pgid_ >= 2 && kill_process_group(pgid_)) return;
  ::kill(pid_, SIGKILL);
}

bool kill_process_group(pid_t pgid) {
  if (pgid < 2 || pgid == ::getpgrp()) return false;
  return ::kill(-pgid, SIGKILL) == 0;
}

Result<Output> run(Command command, const RunOptions& options) {
  command.std_in(options.input ? Stdio::pipe : Stdio::null).std_out(Stdio::pipe).std_err(Stdio::pipe);
  if (options.fd3_input) command.input_fd3();
  auto spawned = command.spawn();
  if (!spawned) return std::unexpected(spawned.error());
  Child& child = *spawned;
  Output output;
  std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
  std::string_view pending3 = options.fd3_input ? std::string_view(*options.fd3_input) : std::string_view();
  for (UniqueFd* in : {&child.stdin_pipe(), &child.fd3_pipe()})
    if (*in) ::fcntl(in->get(), F_SETFL, O_NONBLOCK);
  if (pending.empty()) child.stdin_pipe().reset();
  if (pending3.empty()) child.fd3_pipe().reset();

  using clock = std::chrono::steady_clock;
  const bool limited = options.timeout.has_value();
  const auto deadline = limited ? clock::now() + *options.timeout : clock::time_point::max();
  char buf[65536];
  while (child.stdout_pipe() || child.stderr_pipe()) {
    pollfd fds[4];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1, in3_i = -1;
    if (child.stdout_pipe()) fds[out_i = n++] = {child.stdout_pipe().get(), POLLIN, 0};
    if (child.stderr_pipe()) fds[err_i = n++] = {child.stderr_pipe().get(), POLLIN, 0};
    if (child.stdin_pipe()) fds[in_i = n++] = {child.stdin_pipe().get(), POLLOUT, 0};
    if (child.fd3_pipe()) fds[in3_i = n++] = {child.fd3_pipe().get(), POLLOUT, 0};
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        output.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return fail(fs::errno_text(errno));
    }
    if (rc == 0) continue;
    auto drain = [&](int i, UniqueFd& fd, std::string& into) {
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (got <= 0) {
        fd.reset();
        return;
      }
      std::size_t room = options.max_output > into.size() ? options.max_output - into.size() : 0;
      into.append(buf, std::min(room, static_cast<std::size_t>(got)));
    };
    drain(out_i, child.stdout_pipe(), output.out);
    drain(err_i, child.stderr_pipe(), output.err);
    auto feed = [&](int i, UniqueFd& fd, std::string_view& rest) {
      if (i < 0 || !(fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) return;
      ssize_t wrote = ::write(fd.get(), rest.data(), rest.size());
      if (wrote > 0) rest.remove_prefix(static_cast<std::size_t>(wrote));
      if ((wrote < 0 && errno != EAGAIN && errno != EINTR) || rest.empty()) fd.reset();
    };
    feed(in_i, child.stdin_pipe(), pending);
    feed(in3_i, child.fd3_pipe(), pending3);
  }
  // Both streams closed; the program may still run (or hold on) until the time limit.
  while (!output.timed_out && limited) {
    auto done = child.try_wait();
    if (!done) return std::unexpected(done.error());
    if (*done) {
      output.status = **done;
      return output;
    }
    if (clock::now() >= deadline) {
      output.timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  if (output.timed_out) child.kill();
  child.stdin_pipe().reset();
  child.fd3_pipe().reset();
  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  output.status = *status;
  return output;
}

}  // namespace pellakin::process
