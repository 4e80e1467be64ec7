#include "desktop/testing/secret_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/testing/eventually.hpp"
#include "base/testing/session_bus.hpp"
#include "desktop/testing/desktop_session.hpp"

namespace pellakin::desktop::testing {

std::string keyring_prompt(const DesktopSession& session) {
  std::string out = session.output({"xdotool", "search", "--onlyvisible", "--class", "gcr-prompter"});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool decline_keyring_prompt(const DesktopSession& session) {
  if (!pellakin::testing::eventually([&] { return !keyring_prompt(session).empty(); }, std::chrono::seconds(60)))
    return false;
  session.output({"xdotool", "windowactivate", "--sync", keyring_prompt(session), "key", "Escape"});
  return pellakin::testing::eventually([&] { return keyring_prompt(session).empty(); });
}

SecretServiceSession::SecretServiceSession(const std::filesystem::path& folder) : folder_(folder) {
  std::filesystem::create_directories(folder / "home");
  std::filesystem::create_directories(folder / "run");
  std::filesystem::permissions(folder / "run", std::filesystem::perms::owner_all);
  auto socket = folder / "bus";
  bus_address_ = "unix:path=" + socket.string();
  // Bare: a probe made before the daemon below owns its name would otherwise start a second,
  // passwordless daemon from the installed service file, which then wins the name and, without
  // a login collection, answers every call with a password prompt.
  auto bus = pellakin::testing::start_bare_session_bus(socket);
  if (!bus) {
    error_ = bus.error();
    return;
  }
  bus_ = std::move(*bus);

  // A daemon that missed its password on a loaded machine never makes the login collection
  // ("Object does not exist at path …/collection/login"): it gets a second, fresh start.
  std::string last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (keyring_.running()) {
      ::kill(keyring_.pid(), SIGKILL);
      (void)keyring_.wait();
      std::error_code ignored;
      std::filesystem::remove_all(folder / "home" / ".local" / "share" / "keyrings", ignored);
    }
    error_ = start_unlocked();
    if (error_.empty() || error_.starts_with("gnome-keyring-daemon: ")) return;
    last = error_;
  }
  error_ = last;
}

std::string SecretServiceSession::start_unlocked() {
  process::Command keyring("gnome-keyring-daemon");
  keyring.arg("--foreground").arg("--unlock").arg("--components=secrets");
  apply(keyring);
  keyring.std_in(process::Stdio::pipe).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto started = keyring.spawn();
  if (!started) return "gnome-keyring-daemon: " + started.error();
  keyring_ = std::move(*started);
  const std::string password = "test\n";
  (void)::write(keyring_.stdin_pipe().get(), password.data(), password.size());
  keyring_.stdin_pipe().reset();
  // Up once an item can be stored and removed; a loaded machine may take its time.
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto ended = keyring_.try_wait();
    if (ended && *ended) break;
    auto stored = secret_tool({"store", "--label=probe", "probe", "1"}, "x");
    if (stored.status.success()) {
      secret_tool({"clear", "probe", "1"});
      return "";
    }
    last = stored.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "the Secret Service did not come up" + (last.empty() ? std::string() : ": " + last);
}

std::string SecretServiceSession::restart_unlocked() {
  if (keyring_.running()) {
    ::kill(keyring_.pid(), SIGTERM);
    (void)keyring_.wait();
  }
  return start_unlocked();
}

std::string SecretServiceSession::crash_to_activatable() {
  if (keyring_.running()) {
    ::kill(keyring_.pid(), SIGKILL);
    (void)keyring_.wait();
  }
  const auto script = folder_ / "activate-keyring";
  std::ofstream(script) << "#!/bin/sh\nexport DBUS_SESSION_BUS_ADDRESS='" << bus_address_ << "' HOME='"
                        << (folder_ / "home").string() << "' XDG_RUNTIME_DIR='" << (folder_ / "run").string()
                        << "'\nprintf 'test\\n' | gnome-keyring-daemon --foreground --unlock --components=secrets\n";
  std::error_code ec;
  std::filesystem::permissions(script, std::filesystem::perms::owner_all, ec);
  if (ec) return "cannot make " + script.string() + ": " + ec.message();
  const auto services = pellakin::testing::bare_bus_services(folder_ / "bus");
  std::ofstream(services / "org.freedesktop.secrets.service")
      << "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" << script.string() << "\n";
  return std::filesystem::exists(services / "org.freedesktop.secrets.service") ? "" : "cannot write the service file";
}

std::string SecretServiceSession::restart_locked(const std::string& display) {
  if (keyring_.running()) {
    ::kill(keyring_.pid(), SIGTERM);
    (void)keyring_.wait();
  }
  // The prompter first, owning its name before the daemon needs it.
  process::Command prompter("/usr/libexec/gcr-prompter");
  apply(prompter);
  prompter.env("DISPLAY", display).env("GDK_BACKEND", "x11");
  prompter.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto shown = prompter.spawn();
  if (!shown) return "gcr-prompter: " + shown.error();
  prompter_ = std::move(*shown);
  process::Command keyring("gnome-keyring-daemon");
  keyring.arg("--foreground").arg("--components=secrets");
  apply(keyring);
  keyring.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto started = keyring.spawn();
  if (!started) return "gnome-keyring-daemon: " + started.error();
  keyring_ = std::move(*started);
  // Up once both names are owned; nothing here may touch an item (that would prompt).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    process::Command ask("dbus-send");
    ask.args({"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
              "org.freedesktop.DBus.ListNames"});
    apply(ask);
    auto names = program_output(std::move(ask));
    if (names.find("\"org.freedesktop.secrets\"") != std::string::npos &&
        names.find("\"org.gnome.keyring.SystemPrompter\"") != std::string::npos)
      return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "the locked Secret Service did not come up";
}

bool SecretServiceSession::lock_login() {
  const std::string login = "/org/freedesktop/secrets/collection/login";
  process::Command ask("dbus-send");
  ask.args({"--session", "--print-reply", "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service.Lock", "array:objpath:" + login});
  apply(ask);
  return program_output(std::move(ask)).find("\"" + login + "\"") != std::string::npos;
}

void SecretServiceSession::apply(process::Command& command) const {
  command.env("DBUS_SESSION_BUS_ADDRESS", bus_address_)
      .env("HOME", (folder_ / "home").string())
      .env("XDG_RUNTIME_DIR", (folder_ / "run").string());
}

void SecretServiceSession::use_in_this_process() {
  if (!swapped_) {
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) earlier_bus_ = bus;
    swapped_ = true;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
}

SecretServiceSession::~SecretServiceSession() {
  if (prompter_.running()) {
    ::kill(prompter_.pid(), SIGTERM);
    (void)prompter_.wait();
  }
  if (!swapped_) return;
  if (earlier_bus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", earlier_bus_->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

process::Output SecretServiceSession::secret_tool(const std::vector<std::string>& args, const std::string& input) const {
  process::Command tool("secret-tool");
  tool.args(args);
  apply(tool);
  process::RunOptions options;
  options.input = input;
  options.timeout = std::chrono::seconds(20);
  auto out = process::run(tool, options);
  if (!out) return process::Output{process::ExitStatus{127, 0}, "", out.error()};
  return *out;
}

}  // namespace pellakin::desktop::testing
