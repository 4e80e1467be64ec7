#include "engine/src/coding_git/file_scan.hpp"

#include <stdlib.h>

#include <filesystem>

#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/rt/race.hpp"
#include "engine/src/rt/sleep.hpp"

namespace pellakin::coding_git {

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto scan_wait = 4s;
constexpr auto filter_wait = 5s;

stdfs::path canonical_or_given(const std::string& path) {
  std::error_code ec;
  auto c = stdfs::canonical(path, ec);
  return ec ? stdfs::path(path) : c;
}

}  // namespace

bool is_too_broad_folder(const std::string& folder) {
  stdfs::path path = canonical_or_given(folder);
  if (path == path.root_path()) return true;
  const char* home = ::getenv("HOME");
  if (!home || !*home) return false;
  return canonical_or_given(home) == path;
}

pipeline::WorkspaceSnapshot default_workspace_snapshot() { return pipeline::WorkspaceSnapshot{{}, true}; }

WorkspaceScan start_workspace_scan(std::string folder) {
  return rt::run_blocking([folder = std::move(folder)] { return pipeline::workspace_snapshot(folder, true); });
}

rt::Task<std::optional<pipeline::WorkspaceSnapshot>> await_workspace_scan(WorkspaceScan scan) {
  auto waiting = rt::sleep_for(scan_wait);
  auto raced = rt::race(std::move(scan), std::move(waiting));
  auto done = co_await std::move(raced);
  if (done.index() != 0 || !std::get<0>(done)) co_return std::nullopt;
  co_return std::move(*std::get<0>(done));
}

rt::Task<pipeline::WorkspaceSnapshot> run_start_snapshot(std::string folder) {
  if (is_too_broad_folder(folder)) co_return default_workspace_snapshot();
  auto scanning = start_workspace_scan(std::move(folder));
  auto scanned = co_await await_workspace_scan(std::move(scanning));
  co_return scanned ? std::move(*scanned) : default_workspace_snapshot();
}

rt::Task<std::optional<std::vector<std::string>>> filter_options_within(
    rt::Task<std::optional<std::vector<std::string>>> pending) {
  auto waiting = rt::sleep_for(filter_wait);
  auto raced = rt::race(std::move(pending), std::move(waiting));
  auto done = co_await std::move(raced);
  if (done.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(done));
}

rt::Task<std::optional<std::vector<std::string>>> workspace_filter_options(std::string folder) {
  auto pending = git_filter_config(std::move(folder));
  co_return co_await filter_options_within(std::move(pending));
}

}  // namespace pellakin::coding_git
