#pragma once
// Starting outside programs: an argument vector (never a shell string), an environment the
// caller rebuilds, the child in its own process group with default signal dispositions, and no
// descriptor of ours leaking into it. Nothing else in the code base calls fork or exec.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.hpp"
#include "base/fs/fd.hpp"

namespace pellakin::process {

enum class Stdio { inherit, null, pipe };

// The umask every child starts with from now on, where it should differ from this process's
// own: the engine keeps 077 for its own files and gives the programs it starts the umask it was
// started with.
void set_children_umask(mode_t mask);
// `mode` under the umask children start with: the mode for a file or folder made in the user's
// own places (a project) as the user's programs would make it, set with chmod after it is made.
mode_t children_mode(mode_t mode);

struct ExitStatus {
  int code = -1;   // exit code when the program exited
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return signal == 0 && code == 0; }
  std::string describe() const;  // "exit status 3", "signal 9"
};

class Child;

class Command {
 public:
  // `program` is a path, or a bare name looked up along the child's own PATH.
  explicit Command(std::string program);

  // Argument zero, when it should differ from the program text: a programs' name check under
  // another name; only the tests start a child so (test seam).
  Command& arg0(std::string name);
  Command& arg(std::string a);
  Command& args(const std::vector<std::string>& a);
  Command& env(const std::string& key, std::string value);
  Command& env_remove(const std::string& key);
  Command& env_clear();
  Command& cwd(std::string folder);
  Command& std_in(Stdio s);
  Command& std_out(Stdio s);
  Command& std_err(Stdio s);
  // test seam: an end-to-end test reads both streams in the order they were written.
  Command& stderr_to_stdout();
  // Both output streams appended to the file at `path` (opened in the child; the caller
  // creates or truncates it first). Replaces the two stream settings.
  Command& output_to_file(std::string path);
  // One more input: descriptor 3 of the child reads a pipe the parent writes (Child::fd3_pipe).
  Command& input_fd3();
  // Descriptor 3 of the child is a copy of `fd` (one end of a socket pair, both ways), which
  // `owner` keeps open, with whatever serves the other end, for as long as the command lives.
  Command& pass_fd3(int fd, std::shared_ptr<void> owner);
  // On by default: the child leads a process group of its own.
  Command& new_process_group(bool on);
  // Terminal mode: the child leads a new session whose controlling terminal is the one at
  // `terminal_path` (a pseudo-terminal's terminal side, base/process/pty.hpp), and all three
  // standard streams are that terminal. Its process group id is its pid, as above; the stream
  // settings are set aside.
  Command& on_terminal(std::string terminal_path);
  // The child is killed (SIGKILL) when this process ends, however it ends: for helpers that are
  // useless without us and must not run on after a crash. It is started from a thread that
  // lives as long as the process, since the kernel ties the signal to the starting thread.
  Command& die_with_parent(bool on = true);
  // A command its maker found must not run: spawn fails with `why`, so every caller answers that
  // sentence as it answers a start failure.
  Command& refuse(std::string why);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::map<std::string, std::string>& environment() const { return env_; }
  const std::optional<std::string>& working_folder() const { return cwd_; }
  std::optional<std::string> env_value(const std::string& key) const;

  Result<Child> spawn() const;

 private:
  std::string program_;
  std::optional<std::string> arg0_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
  std::optional<std::string> cwd_;
  Stdio in_ = Stdio::inherit, out_ = Stdio::inherit, err_ = Stdio::inherit;
  bool err_to_out_ = false;
  bool fd3_ = false;
  int passed_fd3_ = -1;
  std::shared_ptr<void> fd3_owner_;
  bool new_group_ = true;
  bool die_with_parent_ = false;
  std::optional<std::string> terminal_;
  std::optional<std::string> output_file_;
  std::optional<std::string> refusal_;
};

// A running child. Dropping it while it runs kills its group and reaps it, so no child outlives
// its owner by accident; `detach` gives that up.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // The process group id (the child's pid when it leads its own group), else 0.
  pid_t pgid() const { return pgid_; }
  UniqueFd& stdin_pipe() { return in_; }
  UniqueFd& stdout_pipe() { return out_; }
  UniqueFd& stderr_pipe() { return err_; }
  UniqueFd& fd3_pipe() { return fd3_; }

  Result<ExitStatus> wait();
  // Blocks until the child has ended but leaves it unreaped, so its pid and group stay reserved
  // (a kill of the group afterwards cannot reach a stranger); `wait` reaps it.
  Status wait_exited() const;
  // Nothing while the child runs; its status once it ended (it is reaped). A failed poll (the
  // child is no longer ours to wait for: reaped elsewhere) is an error, and the child is then
  // no longer tracked, as after a failed `wait`.
  Result<std::optional<ExitStatus>> try_wait();
  // SIGKILL to the child's group (or the child alone when it has no group of its own).
  void kill();
  void detach() { pid_ = 0; }
  bool running() const { return pid_ > 0; }

 private:
  friend class Command;
  pid_t pid_ = 0;
  pid_t pgid_ = 0;
  UniqueFd in_, out_, err_, fd3_;
};

// SIGKILL to a whole process group; refuses ids below 2 and the engine's own group.
bool kill_process_group(pid_t pgid);

struct RunOptions {
  std::optional<std::string> input;  // written to standard input, which is then closed
  std::optional<std::string> fd3_input;  // written to descriptor 3 (Command::input_fd3), then closed
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t max_output = 64 * 1024 * 1024;  // per stream; the rest is read and dropped
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Runs to the end (or the time limit, which kills the group), collecting both streams.
// Standard output and error are piped unless the command says otherwise.
Result<Output> run(Command command, const RunOptions& options = {});

ExitStatus decode_wait_status(int status);

}  // namespace pellakin::process
