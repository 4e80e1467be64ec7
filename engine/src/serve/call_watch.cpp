#include "engine/src/serve/call_watch.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/process/proc_info.hpp"
#include "engine/src/ipc/local_listener.hpp"
#include "engine/src/rt/test_time_limit.hpp"

namespace pellakin::serve {
namespace {

bool process_stopped(int pid) {
  auto stat = process::stat_text(static_cast<uint32_t>(pid));
  auto state = stat ? process::state_from_stat(*stat) : std::nullopt;
  return state == 'T' || state == 't';
}

// The engine on the folder: the holder of its serve.lock.
std::optional<int> serve_lock_holder(const std::filesystem::path& dir) {
  auto pid = process::flock_holder(dir / "serve.lock");
  if (!pid) return std::nullopt;
  return static_cast<int>(*pid);
}

// Bytes of the call the engine has not read yet.
int unread_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

std::string unread_call_text(const std::filesystem::path& dir, int pid) {
  return fmt::format("The engine on {} (process {}) runs but has not taken this call up: it may be stuck. The call "
                     "waits on for its answer (Ctrl-C ends the wait); if it stays so, end the engine (`kill {}`) "
                     "and start it again.",
                     dir.string(), pid, pid);
}

std::string unanswered_call_text(const std::filesystem::path& dir, int pid, const std::string& command) {
  return fmt::format("The engine on {} (process {}) took this call up but has not answered it, though `{}` is a short "
                     "read that answers at once: it may be stuck. The call waits on for its answer (Ctrl-C ends the "
                     "wait); if it stays so, end the engine (`kill {}`) and start it again.",
                     dir.string(), pid, command, pid);
}

}  // namespace

std::string stopped_engine_text(const std::filesystem::path& dir, int pid) {
  return fmt::format("The engine on {} (process {}) is stopped and cannot answer: continue it with `kill -CONT {}`, "
                     "or end it and start it again.",
                     dir.string(), pid, pid);
}

std::chrono::milliseconds unanswered_limit() {
  return rt::test_time_limit("PELLAKIN_TEST_STOPPED_ENGINE_MS", std::chrono::seconds(10));
}

// A stopped engine's queue of calls fills, and then a connect waits for room that never comes: the
// wait is bounded, and what is known of the engine said.
std::string full_queue_text(const std::filesystem::path& dir) {
  auto holder = serve_lock_holder(dir);
  if (holder && process_stopped(*holder)) return stopped_engine_text(dir, *holder);
  if (holder)
    return fmt::format("The engine on {} (process {}) takes no calls: its queue of calls stayed full. It may be stuck: "
                       "end it (`kill {}`) and start it again.",
                       dir.string(), *holder, *holder);
  return fmt::format("The engine on {} takes no calls: its queue of calls stayed full. It may be stuck: end it and "
                     "start it again.",
                     dir.string());
}

StoppedEngineWatch::StoppedEngineWatch(int fd, std::chrono::milliseconds limit, const std::filesystem::path& dir,
                                       std::string command, bool answers_at_once)
    : pid_(ipc::peer_pid(fd)), command_(std::move(command)), answers_at_once_(answers_at_once) {
  // No process to look at (one in another namespace), or no thread to look: the call waits as
  // long as it takes, as it did.
  if (!pid_) return;
  try {
    watcher_ = std::jthread([this, fd, limit, dir](std::stop_token stop) { watch(fd, limit, dir, stop); });
  } catch (const std::system_error&) {
  }
}

void StoppedEngineWatch::watch(int fd, std::chrono::milliseconds limit, const std::filesystem::path& dir,
                               std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> stopped_since, unread_since, read_since;
  int last_unread = 0;
  bool told_unread = false, told_unanswered = false;
  std::mutex mutex;
  std::unique_lock lock(mutex);
  std::condition_variable_any tick;
  while (!stop.stop_requested()) {
    if (engine_stopped()) {
      if (!stopped_since) stopped_since = Clock::now();
      if (Clock::now() - *stopped_since >= limit) {
        gave_up_ = true;
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    } else {
      stopped_since.reset();
      // Unread bytes that do not shrink: the engine is not reading the call.
      const int unread = sent_ && !told_unread ? unread_bytes(fd) : 0;
      if (unread == 0 || unread < last_unread) {
        unread_since.reset();
      } else if (!unread_since) {
        unread_since = Clock::now();
      } else if (Clock::now() - *unread_since >= limit) {
        told_unread = true;
        std::fprintf(stderr, "%s\n", unread_call_text(dir, *pid_).c_str());
      }
      last_unread = unread;
      // The whole call read and no answer begun: for a short read of the database, not long.
      if (!answers_at_once_ || told_unanswered || !sent_ || unread != 0 || answering_ || told_unread) {
        read_since.reset();
      } else if (!read_since) {
        read_since = Clock::now();
      } else if (Clock::now() - *read_since >= limit) {
        told_unanswered = true;
        std::fprintf(stderr, "%s\n", unanswered_call_text(dir, *pid_, command_).c_str());
      }
    }
    tick.wait_for(lock, stop, std::min<std::chrono::milliseconds>(limit, std::chrono::milliseconds(200)),
                  [] { return false; });
  }
}

bool StoppedEngineWatch::engine_stopped() const { return process_stopped(*pid_); }

}  // namespace pellakin::serve
