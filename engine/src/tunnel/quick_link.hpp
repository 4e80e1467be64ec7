#pragma once
// The quick link: a throw-away public address for the web server from a cloudflared quick
// tunnel, printed with a pairing code, recorded in `remote.tunnel` and the allowed hosts while
// it lives, and forgotten again whenever it ends.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/process/process.hpp"
#include "base/sqlite/sqlite.hpp"
#include "engine/src/core/core_handle.hpp"

namespace pellakin::tunnel {

inline constexpr std::string_view quick_tunnel_domain = "trycloudflare.com";

enum class QuickLinkStatus { off, downloading, starting, ready, failed };

struct QuickLinkState {
  QuickLinkStatus status = QuickLinkStatus::off;
  bool downloading = false;
  double progress = 0.0;
  std::optional<std::string> url;
  std::optional<std::string> message;
  std::optional<std::string> host;
  std::optional<int32_t> download_pid;
  std::optional<process::Child> child;
  uint64_t generation = 0;
};

struct QuickLinkContext {
  QuickLinkContext(std::filesystem::path data, core::CorePtr core) : data(std::move(data)), core(std::move(core)) {}
  ~QuickLinkContext();
  std::filesystem::path data;
  core::CorePtr core;
  std::mutex wait_lock;
  std::chrono::milliseconds wait{45'000};  // QuickLinkWait
  std::mutex lock;
  QuickLinkState state;

  std::chrono::milliseconds wait_limit();
  bool ready();
};

// Runs on the blocking pool: the text the server prints.
std::string quick_link_start(const std::shared_ptr<QuickLinkContext>& context);
// The server's shutdown: the child ends and its address is forgotten.
void stop_quick_link(QuickLinkContext& context);

// The saved quick link's address while its process still runs that program; nothing is killed.
std::optional<std::string> running_quick_link_address(sqlite::Database& db);
// Ends what an earlier engine left: the child named in `tunnel.pid` or `remote.tunnel`, the row
// and every quick-tunnel host in the allowed hosts. The caller holds the database.
void clear_quick_link_leftovers(const std::filesystem::path& data, sqlite::Database& db);

}  // namespace pellakin::tunnel
