#pragma once
// Tests only: an engine state over a real, freshly migrated database in a temporary folder, the
// events it sends, and a plain blocking client of its ipc.sock.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/fd.hpp"
#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/db/open.hpp"

namespace pellakin::ipc::testing {

struct AgentSpec {
  std::string id;
  std::string name;
  std::string provider = "claude";
  std::string access = "edit";
  bool collab = true;
  bool hidden = false;
};

class TestEngine {
 public:
  TestEngine() : core_(std::make_shared<core::Core>()) {
    core_->data_dir = dir_.path();
    // Its clients speak as any agent they name, without a bridge token.
    core_->ipc.require_bridge_token = false;
    auto db = db::open_database(dir_ / std::string(db::DATABASE_FILE));
    if (!db) throw std::runtime_error("cannot open the test database: " + db.error().message);
    core_->db = std::move(*db);
    core_->event_sink = [events = events_](std::string_view name, const Json& payload) {
      std::lock_guard lock(events->mutex);
      events->list.emplace_back(std::string(name), payload);
    };
  }

  void add_agent(const AgentSpec& a) {
    static int64_t created = 1;
    exec_args(
        "INSERT INTO agents (id, name, provider, workspace, full_access, status, created_at, access, collab, hidden) "
        "VALUES (?1, ?2, ?3, '/tmp', 0, 'idle', ?4, ?5, ?6, ?7)",
        a.id, a.name, a.provider, created++, a.access, a.collab, a.hidden);
  }

  void exec(const std::string& sql) {
    auto r = core_->with_db([&](sqlite::Database& db) { return db.exec(sql); });
    if (!r) throw std::runtime_error(r.error().message);
  }
  template <class... A>
  void exec_args(const std::string& sql, const A&... args) {
    auto r = core_->with_db([&](sqlite::Database& db) { return db.execute(sql, args...); });
    if (!r) throw std::runtime_error(r.error().message);
  }
  // The first column of the first row as text ("<null>" for NULL, "<none>" for no row).
  template <class... A>
  std::string scalar(const std::string& sql, const A&... args) {
    return core_->with_db([&](sqlite::Database& db) -> std::string {
      auto st = db.query(sql, args...);
      if (!st) return "<error: " + st.error().message + ">";
      auto row = st->step();
      if (!row) return "<error: " + row.error().message + ">";
      if (!*row) return "<none>";
      if (st->is_null(0)) return "<null>";
      return st->text(0);
    });
  }

  // The payloads of every event of that name so far, in order.
  std::vector<Json> events(std::string_view name) const {
    std::lock_guard lock(events_->mutex);
    std::vector<Json> out;
    for (const auto& [n, p] : events_->list)
      if (n == name) out.push_back(p);
    return out;
  }

  const pellakin::testing::TempDir& dir() const { return dir_; }
  const core::CorePtr& core() const { return core_; }

 private:
  struct Events {
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, Json>> list;
  };
  pellakin::testing::TempDir dir_;
  core::CorePtr core_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

// A blocking client connection with bounded waits.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }

  void send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void close_sending() { ::shutdown(fd_.get(), SHUT_WR); }

  // The next line without its line feed; nothing at the end of the stream or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    while (true) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      if (!fill(limit)) return std::nullopt;
    }
  }
  // True when the server ended the stream (after any pending bytes) within `limit`; the bytes
  // that came before the end go to `rest`.
  bool reads_end(std::chrono::milliseconds limit, std::string* rest = nullptr) {
    while (fill(limit)) {
    }
    if (rest) *rest = pending_;
    return eof_;
  }

 private:
  bool fill(std::chrono::milliseconds limit) {
    if (eof_) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  UniqueFd fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

}  // namespace pellakin::ipc::testing
