#include "engine/src/memory/skill_fetch.hpp"

#include <sys/stat.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/race.hpp"
#include "base/core/random.hpp"
#include "base/process/async.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/memory/builtin_skills.hpp"
#include "engine/src/memory/skill_library.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::memory {
namespace {

namespace fetchfs = std::filesystem;
namespace asio = boost::asio;

enum class FetchStop { too_large, timed_out };

asio::awaitable<void> read_stream(asio::posix::stream_descriptor& pipe, std::string& into) {
  char chunk[16384];
  while (true) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // git's messages are short; what goes past this is not needed for the first line.
    if (into.size() < 1024 * 1024) into.append(chunk, n);
    if (ec) co_return;
  }
}

asio::awaitable<void> git_finished(asio::posix::stream_descriptor& err, std::string& into, process::Child& child) {
  auto read = read_stream(err, into);
  auto ended = process::async_exit_ready(child);
  co_await async::all(std::move(read), std::move(ended));
}

// Ends first when the clone outgrows the limit or the time is up; the size is measured every
// poll interval.
asio::awaitable<FetchStop> fetch_watch(fetchfs::path tmp, SkillFetchLimits limits,
                                       std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return FetchStop::timed_out;
    auto next = std::min(deadline, now + limits.size_poll);
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return FetchStop::timed_out;
    if (std::chrono::steady_clock::now() >= deadline) co_return FetchStop::timed_out;
    if (folder_size(tmp) > limits.max_bytes) co_return FetchStop::too_large;
  }
}

std::string first_error_line(const std::string& err) {
  std::string text = text::lossy_utf8(err);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = text::trim(line);
    if (!trimmed.empty()) return std::string(trimmed);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return "git failed";
}

// One clone into `tmp`; the caller removes `tmp` on failure.
rt::Task<Status> clone_source(std::string search_path, std::string url, fetchfs::path tmp, SkillFetchLimits limits) {
  auto git = process::find_executable("git", search_path);
  if (!git) co_return fail("git was not found");
  process::Command command(*git);
  // Only https and the local paths a test stands in for GitHub with: no transport that runs a
  // program. No system-wide configuration either.
  command.args({"-c", "protocol.allow=never", "-c", "protocol.https.allow=always", "-c", "protocol.file.allow=user",
                "-c", "core.hooksPath=/dev/null", "-c", "core.symlinks=false", "-c", "credential.helper=", "clone",
                "--quiet", "--depth", "1", "--single-branch", "--no-tags", "--template=", "--", url, tmp.string()});
  rt::strip_service_env(command);
  command.env("PATH", search_path)
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_LFS_SKIP_SMUDGE", "1")
      .env("GIT_ASKPASS", "/bin/false")
      .env("GIT_CONFIG_NOSYSTEM", "1");
  command.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::pipe);
  command.new_process_group(true);
  auto spawned = command.spawn();
  if (!spawned) co_return fail("Could not start git: " + spawned.error());
  process::Child child = std::move(*spawned);
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;

  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor err_pipe(executor, child.stderr_pipe().release());
  std::string err;
  auto finished = git_finished(err_pipe, err, child);
  auto watched = fetch_watch(tmp, limits, deadline);
  auto outcome = co_await async::race(std::move(finished), std::move(watched));
  if (outcome.index() == 1) {
    child.kill();
    (void)child.wait();
    co_return fail(std::get<1>(outcome) == FetchStop::too_large ? "Source is too large"
                                                                 : "Fetching the skill source timed out");
  }
  auto status = child.wait();
  if (!status) co_return fail(status.error());
  if (!status->success()) co_return fail(rt::redact_secrets("Could not fetch the skill source: " + first_error_line(err)));
  if (folder_size(tmp) > limits.max_bytes) co_return fail("Source is too large");
  co_return Status{};
}

}  // namespace

uint64_t folder_size(const fetchfs::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  fetchfs::recursive_directory_iterator it(folder, fetchfs::directory_options::skip_permission_denied, ec), end;
  while (!ec && it != end) {
    std::error_code entry_ec;
    auto status = it->symlink_status(entry_ec);
    if (!entry_ec && fetchfs::is_regular_file(status)) {
      auto size = it->file_size(entry_ec);
      if (!entry_ec) total += size;
    }
    it.increment(ec);
  }
  return total;
}

rt::Task<Result<fetchfs::path>> skill_install_git(core::CorePtr core, SkillSource source, bool refresh,
                                                  SkillFetchLimits limits) {
  const fetchfs::path cache = skill_cache_dir(core->data_dir, source.id);
  if (source.id == kPellakinSourceId) {
    auto written = write_builtin_skills(cache, builtin_skill_names());
    if (!written) co_return std::unexpected(written.error());
    co_return cache;
  }

  bool previous = false;
  struct stat st {};
  if (::stat(cache.c_str(), &st) == 0) {
    if (!refresh) co_return cache;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    const auto now = std::chrono::system_clock::now();
    if (modified <= now && now - modified < limits.refresh_age) co_return cache;
    previous = true;
  }

  const fetchfs::path root = skill_cache_root(core->data_dir);
  std::error_code ec;
  fetchfs::create_directories(root, ec);
  if (ec) co_return fail(ec.message());
  const fetchfs::path tmp = root / (".tmp-" + uuid_v4());
  auto clone = clone_source(core->child_path.snapshot(), source.url, tmp, limits);
  auto cloned = co_await std::move(clone);
  if (!cloned) {
    fetchfs::remove_all(tmp, ec);
    if (previous) co_return cache;
    co_return std::unexpected(cloned.error());
  }
  fetchfs::remove_all(cache, ec);
  fetchfs::rename(tmp, cache, ec);
  if (ec) co_return fail(ec.message());
  co_return cache;
}

}  // namespace pellakin::memory
