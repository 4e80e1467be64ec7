#include "desktop/src/update/update_install.hpp"

#include <signal.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>

#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "base/process/self.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"
#include "desktop/src/update/update_host.hpp"
#include "versions.hpp"

namespace pellakin::desktop::update {
namespace {

namespace stdfs = std::filesystem;

struct RestartSlot {
  std::mutex mutex;
  std::vector<std::string> argv;
  std::optional<stdfs::path> after_exit;  // the installed program, started once this one has ended
};
RestartSlot& restart_slot() {
  static RestartSlot slot;
  return slot;
}

void set_update_phase(const std::shared_ptr<MainThreadLink>& link, Shell* shell, InstallPhase phase) {
  {
    auto& r = update_record();
    std::lock_guard lock(r.phase_mutex);
    r.phase = phase;
  }
  update_changed(link, shell);
}

void notify_update(const std::shared_ptr<MainThreadLink>& link, Shell* shell, std::string body) {
  link->post([shell, body = std::move(body)] { (void)shell->notify("Corvessa update", body); });
}

Status fetch_to_file(const Updater& updater, const std::string& url, const stdfs::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(fmt::format("cannot write {}", file.string()));
  bool write_failed = false;
  http::HttpRequest request;
  request.url = url;
  request.total_timeout = std::chrono::minutes(30);
  request.on_body = [&](std::string_view piece) {
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    write_failed = !out;
    return !write_failed;
  };
  auto answer = updater.http->send(request);
  out.close();
  if (!answer) return std::unexpected(fmt::format("the download failed: {}", answer.error()));
  if (write_failed || !out) return std::unexpected(fmt::format("cannot write {}", file.string()));
  if (answer->status != 200) return std::unexpected(fmt::format("the download answered {}", answer->status));
  return {};
}

// The archive's contents in a fresh folder beside the install folder.
Status unpack(const stdfs::path& archive, const stdfs::path& into) {
  std::error_code ec;
  stdfs::create_directory(into, ec);
  if (ec) return std::unexpected(fmt::format("cannot make {}: {}", into.string(), ec.message()));
  process::Command tar("tar");
  tar.args({"-xf", archive.string(), "-C", into.string(), "--no-same-owner"})
      .std_in(process::Stdio::null)
      .std_out(process::Stdio::null)
      .std_err(process::Stdio::null);
  auto done = process::run(tar);
  if (!done) return std::unexpected(fmt::format("the archive could not be unpacked: {}", done.error()));
  if (!done->status.success())
    return std::unexpected(fmt::format("the archive could not be unpacked: tar ended with {}", done->status.describe()));
  return {};
}

// The new folder takes the install folder's name; the old one goes once the swap is done.
Status swap_folders(const stdfs::path& install_dir, const stdfs::path& staged, const stdfs::path& old) {
  std::error_code ec;
  stdfs::rename(install_dir, old, ec);
  if (ec) return std::unexpected(fmt::format("cannot move {} aside: {}", install_dir.string(), ec.message()));
  stdfs::rename(staged, install_dir, ec);
  if (ec) {
    std::error_code back;
    stdfs::rename(old, install_dir, back);
    return std::unexpected(fmt::format("cannot put the new version in place: {}", ec.message()));
  }
  stdfs::remove_all(old, ec);
  return {};
}

stdfs::path running_program() { return process::current_exe().value_or(""); }

// Only returns when the program could not be started again.
std::string restart_program(const stdfs::path& program) {
  std::vector<std::string> argv;
  {
    auto& slot = restart_slot();
    std::lock_guard lock(slot.mutex);
    argv = slot.argv;
  }
  if (argv.empty()) argv.push_back(program.string());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execv(program.c_str(), raw.data());
  return fmt::format("the new version could not be started: {}", std::strerror(errno));
}

void set_waiting(std::optional<UpdateWait> wait) {
  auto& r = update_record();
  std::lock_guard lock(r.wait_mutex);
  r.waiting = std::move(wait);
}

std::string waiting_sentence(const UpdateWait& wait) {
  return fmt::format("{} Version {} is downloaded: Corvessa restarts into it once it has ended.", wait.sentence,
                     wait.version);
}

// While a restart would cut something off, the record says what (the banners and update_status
// read it); told when the wait begins, announced whenever what it waits for changes.
rt::Task<void> wait_while(std::shared_ptr<MainThreadLink> link, Shell* shell, UpdateHost::RecordingNow running,
                          std::string version) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::optional<std::string> shown;
  while (auto now = running ? running() : std::nullopt) {
    UpdateWait wait{version, now->what, now->sentence};
    const std::string told = waiting_sentence(wait);
    set_waiting(std::move(wait));
    if (now->what != shown) update_changed(link, shell);
    if (!shown) notify_update(link, shell, told);
    shown = now->what;
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (shown) {
    set_waiting(std::nullopt);
    update_changed(link, shell);
  }
}

rt::Task<void> exit_when_idle(std::shared_ptr<MainThreadLink> link, Shell* shell, UpdateHost::RecordingNow recording_now,
                              std::string version);

// The program ends as a quit ends it (the tracker's last rows written, its run closed), and the
// new version then starts in its place; a recording begun since the last look is waited for first.
bool exit_unless_recording(const std::shared_ptr<MainThreadLink>& link, Shell* shell,
                           const UpdateHost::RecordingNow& recording_now, const std::string& version) {
  return link->post([link, shell, recording_now, version] {
    if (recording_now && recording_now()) rt::spawn(exit_when_idle(link, shell, recording_now, version));
    else shell->exit(0);
  });
}

rt::Task<void> exit_when_idle(std::shared_ptr<MainThreadLink> link, Shell* shell, UpdateHost::RecordingNow recording_now,
                              std::string version) {
  co_await wait_while(link, shell, recording_now, version);
  if (!exit_unless_recording(link, shell, recording_now, version))
    log::warn(log::kUpdate, "update: the program could not be ended for the restart");
}

InstallPhase current_phase() {
  auto& r = update_record();
  std::lock_guard lock(r.phase_mutex);
  return r.phase;
}

rt::Task<void> update_install_task(std::shared_ptr<MainThreadLink> link, Shell* shell,
                                   std::shared_ptr<http::HttpClient> http,
                                   std::shared_ptr<runner::EngineSupervisor> supervisor,
                                   UpdateHost::RecordingNow recording_now) {
  auto end = [&](InstallPhase phase, const std::string& message) {
    log::warn(log::kUpdate, "update: {}", message);
    set_update_phase(link, shell, phase);
    notify_update(link, shell, message);
    update_record().install_running = false;
  };
  if (supervisor) {
    const auto snapshot = supervisor->engine_status_snapshot();
    if (snapshot.engine && snapshot.engine->running > 0) {
      end(InstallPhase::busy, "Assistants are working on this computer. Install the update when they are done.");
      co_return;
    }
  }
  // A restart would cut a recording off: the install waits for it as for the agents, the phase
  // kept (the banner's busy words speak of assistants).
  if (auto running = recording_now ? recording_now() : std::nullopt) {
    end(current_phase(), running->sentence + " Install the update when it has ended.");
    co_return;
  }
  auto updater = build_updater(std::move(http));
  if (!updater) {
    end(InstallPhase::failed, fmt::format("The update could not start: {}", updater.error()));
    co_return;
  }
  auto fetch = [u = *updater] { return fetch_update_offer(u, desktop_version); };
  auto fetching = rt::run_blocking(std::move(fetch));
  auto offer = co_await std::move(fetching);
  if (!offer) {
    end(InstallPhase::failed, fmt::format("The update could not be reached: {}", offer.error()));
    co_return;
  }
  if (!offer->has_value()) {
    {
      auto& r = update_record();
      std::lock_guard lock(r.available_mutex);
      r.available.reset();
    }
    end(InstallPhase::ready, "This is already the newest version.");
    co_return;
  }
  const UpdateOffer found = **offer;
  set_update_phase(link, shell, InstallPhase::downloading);
  notify_update(link, shell, fmt::format("Downloading version {}. The app restarts by itself.", found.version));

  const auto program = running_program();
  const auto install_dir = program.parent_path();
  auto stage = [u = *updater, found, install_dir, name = program.filename()] {
    return stage_update(u, found, install_dir, name);
  };
  auto staging = rt::run_blocking(std::move(stage));
  auto staged = co_await std::move(staging);
  if (!staged) {
    end(InstallPhase::failed, fmt::format("The update was not installed, this version keeps running: {}", staged.error()));
    co_return;
  }
  // One started during the download: the running version's files stay in place until it has ended
  // (its transcriber, speech libraries and engine are started from them).
  co_await wait_while(link, shell, recording_now, found.version);
  // Whether the engine was switched on: a failed swap starts it again only then.
  bool engine_was_on = false;
  if (supervisor) {
    auto stop = [supervisor] {
      const bool on = supervisor->status_copy().running;
      supervisor->shutdown_engine();
      return on;
    };
    auto stopping = rt::run_blocking(std::move(stop));
    engine_was_on = (co_await std::move(stopping)).value_or(true);  // a stop that threw: started as before
  }
  co_await wait_while(link, shell, recording_now, found.version);  // one started while the engine stopped
  auto put = [install_dir, staged = *staged] { return put_update_in_place(install_dir, staged); };
  auto putting = rt::run_blocking(std::move(put));
  auto in_place = co_await std::move(putting);
  if (!in_place) {
    if (supervisor && engine_was_on) {  // this version goes on, with its engine
      auto start = [supervisor] { supervisor->start_engine(); };
      auto starting = rt::run_blocking(std::move(start));
      co_await std::move(starting);
    }
    end(InstallPhase::failed, fmt::format("The update was not installed, this version keeps running: {}", in_place.error()));
    co_return;
  }
  log::info(log::kUpdate, "update: version {} installed, restarting", found.version);
  // A new version that cannot start leaves the new files in place and this version running.
  const auto next = install_dir / program.filename();
  if (::access(next.c_str(), X_OK) != 0) {
    end(InstallPhase::failed, fmt::format("the new version could not be started: {}", std::strerror(errno)));
    co_return;
  }
  {
    auto& slot = restart_slot();
    std::lock_guard lock(slot.mutex);
    slot.after_exit = next;
  }
  if (!exit_unless_recording(link, shell, recording_now, found.version))
    end(InstallPhase::failed, "the program could not be ended for the restart");
}

}  // namespace

std::optional<std::string> restart_if_installed() {
  std::optional<stdfs::path> program;
  {
    auto& slot = restart_slot();
    std::lock_guard lock(slot.mutex);
    program = std::exchange(slot.after_exit, std::nullopt);
  }
  if (!program) return std::nullopt;
  return restart_program(*program);
}

void set_restart_arguments(std::vector<std::string> argv) {
  auto& slot = restart_slot();
  std::lock_guard lock(slot.mutex);
  slot.argv = std::move(argv);
}

namespace {

bool pid_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// What an earlier try left beside the install folder when its program ended during the download
// or the wait (a quit, a crash): each try names its own by its pid, so nothing else removes them.
void remove_abandoned_tries(const stdfs::path& parent, const std::string& stem) {
  std::error_code ec;
  for (stdfs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(stem)) continue;
    const std::string_view rest = std::string_view(name).substr(stem.size());
    const bool staged = rest.starts_with(".new-"), download = rest.starts_with(".download-");
    if (!staged && !download) continue;
    const std::string_view digits = rest.substr(staged ? 5 : 10);
    pid_t pid = 0;
    const auto [end_of, why] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || digits.front() == '0' || why != std::errc() || end_of != digits.data() + digits.size() ||
        pid <= 0 || pid_running(pid))
      continue;
    // Only what a try makes: its folder, its archive; never a link or what it names.
    std::error_code kind;
    const auto status = it->symlink_status(kind);
    if (kind) continue;
    std::error_code gone;
    if (staged && stdfs::is_directory(status)) stdfs::remove_all(it->path(), gone);
    else if (download && stdfs::is_regular_file(status)) stdfs::remove(it->path(), gone);
    if (gone) log::warn(log::kUpdate, "update: cannot remove {}: {}", it->path().string(), gone.message());
  }
}

}  // namespace

Result<stdfs::path> stage_update(const Updater& updater, const UpdateOffer& offer, const stdfs::path& install_dir,
                                 const stdfs::path& program) {
  if (install_dir.empty() || !install_dir.has_filename()) return std::unexpected("the install folder is unknown");
  const auto parent = install_dir.parent_path();
  const auto stem = "." + install_dir.filename().string();
  remove_abandoned_tries(parent, stem);
  const auto tag = std::to_string(::getpid());
  const auto archive = parent / (stem + ".download-" + tag);
  const auto staged = parent / (stem + ".new-" + tag);
  Status result = fetch_to_file(updater, offer.url, archive);
  if (result) {
    auto bytes = fs::read_file(archive);
    if (!bytes) result = std::unexpected(bytes.error());
    else if (auto ok = verify_minisign(updater.key, *bytes, offer.signature); !ok)
      result = std::unexpected(fmt::format("the signature does not verify: {}", ok.error()));
  }
  if (result) result = unpack(archive, staged);
  // Checked before the swap: a folder without the program would leave nothing to restart into.
  if (result && ::access((staged / program).c_str(), X_OK) != 0)
    result = std::unexpected(fmt::format("the update holds no {} to start", program.string()));
  std::error_code ec;
  stdfs::remove(archive, ec);
  if (!result) {
    stdfs::remove_all(staged, ec);
    return std::unexpected(result.error());
  }
  return staged;
}

Status put_update_in_place(const stdfs::path& install_dir, const stdfs::path& staged) {
  const auto old = install_dir.parent_path() / ("." + install_dir.filename().string() + ".old-" + std::to_string(::getpid()));
  Status result = swap_folders(install_dir, staged, old);
  std::error_code ec;
  stdfs::remove_all(staged, ec);
  return result;
}

void start_update_install(Shell& shell) {
  if (update_record().install_running.exchange(true)) {
    // Downloaded and waiting for a recording's end: this request joins that one.
    if (auto wait = update_waiting())
      notify_update(shell.main_thread_link(), &shell, "This update is already waiting. " + waiting_sentence(*wait));
    return;
  }
  auto host = shell.managed().get<UpdateHost>();
  auto http = host ? host->http : nullptr;
  auto recording_now = host && host->recording_watch ? host->recording_watch(shell) : nullptr;
  rt::spawn(update_install_task(shell.main_thread_link(), &shell, std::move(http),
                                shell.managed().get<runner::EngineSupervisor>(), std::move(recording_now)));
}

}  // namespace pellakin::desktop::update
