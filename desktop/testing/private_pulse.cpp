#include "desktop/testing/private_pulse.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fs/files.hpp"

namespace pellakin::desktop::testing {

void PrivatePulse::start(const std::filesystem::path& root, const std::string& script) {
  socket_ = root / "native";
  std::filesystem::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  if (auto written = fs::write_file_atomic(root / "test.pa", script); !written) {
    error_ = written.error();
    return;
  }
  const auto log = (root / "pulse.log").string();
  (void)fs::write_file_atomic(log, "");
  process::Command command("pulseaudio");
  command.args({"-n", "-F", (root / "test.pa").string(), "--exit-idle-time=-1", "--daemonize=no", "--use-pid-file=no",
                "--disable-shm=yes"})
      .env("HOME", root.string())
      .env("XDG_RUNTIME_DIR", (root / "run").string())
      .env("XDG_CONFIG_HOME", (root / "config").string())
      .std_in(process::Stdio::null)
      .output_to_file(log)
      .die_with_parent();  // nor after a crashed test
  auto child = command.spawn();
  if (!child) {
    error_ = "pulseaudio did not start: " + child.error();
    return;
  }
  server_ = std::move(*child);
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(socket_)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!std::filesystem::exists(socket_)) error_ = "pulseaudio did not come up: " + fs::read_file(log).value_or("");
}

PrivatePulse::PrivatePulse(uint32_t rate, uint32_t channels) : rate_(rate), channels_(channels) {
  const auto root = dir_.path();
  const auto fifo = root / "mic.fifo";
  // The socket last: once it exists the source is there and is the default.
  start(root, fmt::format("load-module module-null-sink sink_name=out\n"
                          "load-module module-pipe-source source_name=mic file={} format=s16le rate={} channels={}\n"
                          "set-default-source mic\n"
                          "set-default-sink out\n"
                          "load-module module-native-protocol-unix auth-anonymous=1 socket={}\n",
                          fifo.string(), rate, channels, (root / "native").string()));
  // A client loads its cookie (making it where it is missing) even from an anonymous server: the
  // test's own, not the real home's ~/.config/pulse/cookie.
  env_ = {{"PULSE_SERVER", server()}, {"PULSE_COOKIE", (root / "cookie").string()}};
  if (!ok()) return;
  fifo_.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fifo_) {
    error_ = "the source's FIFO cannot be opened: " + fs::errno_text(errno);
    return;
  }
  // Blocking from here on: a full FIFO waits for the server.
  ::fcntl(fifo_.get(), F_SETFL, ::fcntl(fifo_.get(), F_GETFL) & ~O_NONBLOCK);
}

PrivatePulse::PrivatePulse(const std::filesystem::path& home) {
  const auto runtime = home / "pulse";
  std::filesystem::create_directories(runtime);
  start(runtime, fmt::format("load-module module-null-sink sink_name=speakers\n"
                             "set-default-sink speakers\n"
                             "load-module module-native-protocol-unix auth-anonymous=1 socket={}\n",
                             (runtime / "native").string()));
  env_ = {{"PULSE_RUNTIME_PATH", runtime.string()},
          {"PULSE_SERVER", server()},
          {"XDG_RUNTIME_DIR", runtime.string()},
          {"PULSE_COOKIE", (runtime / "cookie").string()},
          {"HOME", home.string()}};
}

PrivatePulse::~PrivatePulse() { stop(); }

std::string PrivatePulse::server() const { return "unix:" + socket_.string(); }

void PrivatePulse::use_in_this_process() const {
  for (const auto& [k, v] : env_)
    if (k == "PULSE_SERVER" || k == "PULSE_COOKIE") ::setenv(k.c_str(), v.c_str(), 1);
}

void PrivatePulse::apply(process::Command& command) const {
  for (const auto& [k, v] : env_) command.env(k, v);
}

bool PrivatePulse::write_frames(const std::vector<int16_t>& interleaved) {
  if (!fifo_) return false;
  // Whole frames only: the server's pipe source cannot take a frame cut in two.
  const auto* bytes = reinterpret_cast<const char*>(interleaved.data());
  size_t left = interleaved.size() * sizeof(int16_t), done = 0;
  while (left > 0) {
    auto n = ::write(fifo_.get(), bytes + done, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
    left -= static_cast<size_t>(n);
  }
  return true;
}

bool PrivatePulse::write_constant(double seconds, int16_t value) {
  const auto frames = static_cast<size_t>(seconds * rate_ + 0.5);
  return write_frames(std::vector<int16_t>(frames * channels_, value));
}

void PrivatePulse::stop() {
  fifo_.reset();
  if (server_.running()) {
    server_.kill();
    (void)server_.wait();
  }
}

}  // namespace pellakin::desktop::testing
