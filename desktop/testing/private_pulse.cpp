#include "desktop/testing/private_pulse.hpp"

#include <chrono>
#include <thread>

namespace pellakin::desktop::testing {

PrivatePulse::PrivatePulse(const std::filesystem::path& home) {
  const auto runtime = home / "pulse";
  std::filesystem::create_directories(runtime);
  const auto socket = runtime / "native";
  env_ = {{"PULSE_RUNTIME_PATH", runtime.string()},
          {"PULSE_SERVER", "unix:" + socket.string()},
          {"XDG_RUNTIME_DIR", runtime.string()},
          {"HOME", home.string()}};
  process::Command c("pulseaudio");
  c.args({"-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no", "-L",
          "module-native-protocol-unix socket=" + socket.string(), "-L", "module-null-sink sink_name=speakers", "-L",
          "module-always-sink"});
  apply(c);
  c.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto spawned = c.spawn();
  if (!spawned) return;
  daemon_ = std::move(*spawned);
  for (int i = 0; i < 100 && !ok_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    process::Command info("pactl");
    info.arg("info");
    apply(info);
    auto out = process::run(info);
    ok_ = out && out->status.success();
  }
}

PrivatePulse::~PrivatePulse() {
  if (daemon_.running()) {
    daemon_.kill();
    (void)daemon_.wait();
  }
}

void PrivatePulse::apply(process::Command& command) const {
  for (const auto& [k, v] : env_) command.env(k, v);
}

}  // namespace pellakin::desktop::testing
