#include "engine/src/voice/model_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/process/child_input.hpp"
#include "base/process/curl_input.hpp"
#include "base/process/lookup.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/core/emit.hpp"
#include "engine/src/core/events.hpp"
#include "engine/src/db/settings_rules.hpp"
#include "engine/src/dispatch_args/args.hpp"
#include "engine/src/rt/child_env.hpp"
#include "engine/src/rt/redact.hpp"
#include "engine/src/voice/active_downloads.hpp"
#include "engine/src/voice/transcribe.hpp"
#include "engine/src/voice/voice_paths.hpp"
#include "engine/src/dispatch_args/declared_args.hpp"
#include "engine/src/core/user_programs.hpp"

namespace pellakin::voice {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::string_view kModelHubHost = "https://huggingface.co";
constexpr std::string_view kWhisperRepository = "ggerganov/whisper.cpp/resolve/main/";

std::string download_failed(std::string_view reason) { return fmt::format("Download failed: {}", reason); }

struct StderrSide {
  std::mutex mutex;
  std::string text;
  bool done = false;
};

void collect_download_stderr(UniqueFd fd, const std::shared_ptr<StderrSide>& side) {
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (all.size() < 1024 * 1024) all.append(buf, static_cast<std::size_t>(n));
  }
  std::lock_guard lock(side->mutex);
  side->text = std::move(all);
  side->done = true;
}

uint64_t received_bytes(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return 0;
  if (fs::is_directory(st)) {
    uint64_t sum = 0;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code size_ec;
      if (!it->is_regular_file(size_ec)) continue;
      auto n = it->file_size(size_ec);
      if (!size_ec) sum += n;
    }
    return sum;
  }
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

rt::Task<void> sleep_download_tick() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(250));
  auto waited = timer.async_wait(asio::use_awaitable);
  co_await std::move(waited);
}

// Makes the model's folder; where the model goes and the ".part" path it is fetched to first.
Result<std::pair<fs::path, fs::path>> prepare_model_place(const fs::path& data_dir, const db::VoiceModel& model) {
  fs::path folder = models_folder(data_dir, model);
  if (folder.has_parent_path()) {
    if (auto r = make_private_folder(folder.parent_path()); !r) return std::unexpected(r.error());
  }
  if (auto r = make_private_folder(folder); !r) return std::unexpected(r.error());
  fs::path place = model_location(data_dir, model);
  fs::path part = place;
  part += ".part";
  return std::pair{place, part};
}

rt::Task<Status> single_file_task(core::CorePtr core, const db::VoiceModel& model, std::string curl,
                                  ActiveDownload entry) {
  auto place = prepare_model_place(core->data_dir, model);
  if (!place) co_return fail(download_failed(place.error()));
  const fs::path final_file = place->first, part = place->second;
  std::error_code ec;
  fs::remove(part, ec);
  if (auto r = create_empty_file(part); !r) co_return fail(download_failed(r.error()));
  const std::string url =
      voice_download_url(kModelHubHost, std::string(kWhisperRepository) + final_file.filename().string());
  auto running = run_download(
      single_file_download(url, entry, part, model_total_bytes(model), largest_model_file(model), std::move(curl), core));
  Status done = co_await std::move(running);
  if (done) {
    auto size = fs::file_size(part, ec);
    if (ec) size = 0;
    if (size < model_lower_bound(model) || size > largest_model_file(model)) {
      done = fail(download_failed("the file has an unexpected size"));
    } else if (fs::rename(part, final_file, ec); ec) {
      done = fail(download_failed(ec.message()));
    }
  }
  if (!done) fs::remove(part, ec);
  co_return done;
}

rt::Task<Status> multi_file_task(core::CorePtr core, const db::VoiceModel& model, std::string curl,
                                 ActiveDownload entry) {
  auto place = prepare_model_place(core->data_dir, model);
  if (!place) co_return fail(download_failed(place.error()));
  const fs::path final_dir = place->first, staging = place->second;
  if (auto r = remove_tree(staging); !r) co_return fail(download_failed(r.error()));
  if (auto r = make_private_folder(staging); !r) co_return fail(download_failed(r.error()));
  std::string config;
  for (const auto& f : model.files) {
    fs::path file = staging / std::string(f.name);
    if (auto r = create_empty_file(file); !r) co_return fail(download_failed(r.error()));
    std::string url = voice_download_url(kModelHubHost, std::string(model.files_base.value_or("")) + std::string(f.name));
    config += fmt::format("url = {}\noutput = {}\n", process::escape_curl_config_value(url),
                          process::escape_curl_config_value(text::lossy_utf8(file.string())));
  }
  DownloadJob job{std::move(config), entry.item_id, staging,     model_total_bytes(model), largest_model_file(model),
                  std::nullopt,      entry.cancel,  entry.child_pid, curl,                  core};
  auto running = run_download(std::move(job));
  Status done = co_await std::move(running);
  std::error_code ec;
  if (done) {
    for (const auto& f : model.files) {
      auto size = fs::file_size(staging / std::string(f.name), ec);
      if (ec || size != static_cast<uint64_t>(f.bytes)) {
        done = fail(download_failed("a file has an unexpected size"));
        break;
      }
    }
  }
  // The installed copy is set aside, not removed, until the new one is in place.
  if (done) {
    fs::path aside = final_dir;
    aside += ".old";
    if (auto r = remove_tree(aside); !r) {
      done = fail(download_failed(r.error()));
    } else {
      bool had_old = fs::exists(fs::symlink_status(final_dir, ec));
      if (had_old && (fs::rename(final_dir, aside, ec), ec)) {
        done = fail(download_failed(ec.message()));
      } else if (fs::rename(staging, final_dir, ec); ec) {
        done = fail(download_failed(ec.message()));
        if (had_old) fs::rename(aside, final_dir, ec);
      } else {
        fs::remove_all(aside, ec);
      }
    }
  }
  if (!done) fs::remove_all(staging, ec);
  co_return done;
}

rt::Task<void> download_model_task(core::CorePtr core, const db::VoiceModel* model, std::string curl,
                                   ActiveDownload entry) {
  Status done;
  if (model->files.empty()) {
    auto task = single_file_task(core, *model, std::move(curl), entry);
    done = co_await std::move(task);
  } else {
    auto task = multi_file_task(core, *model, std::move(curl), entry);
    done = co_await std::move(task);
  }
  finish_download(*core, entry.item_id, model_total_bytes(*model), done);
}

}  // namespace

void finish_download(core::Core& core, std::string_view id, uint64_t total, const Status& done) {
  // The status tells why, beside the one event a client may have missed; a cancel was asked for.
  if (!done && done.error() != "Cancelled") note_download_failure(core, id, done.error());
  release_download(core);
  publish_download_progress(core, id, done ? total : 0, total, true,
                            done ? std::nullopt : std::optional<std::string>(done.error()));
}

std::string voice_download_url(std::string_view default_host, std::string_view path) {
  std::string host(default_host);
  if (const char* raw = std::getenv("PELLAKIN_VOICE_DOWNLOAD_BASE"); raw && *raw) host = raw;
  while (host.ends_with('/')) host.pop_back();
  return fmt::format("{}/{}", host, path);
}

Status remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  return {};
}

Status make_private_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(ec.message());
  if (::chmod(path.c_str(), 0700) != 0) return fail(std::strerror(errno));
  return {};
}

Status create_empty_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  ::close(fd);
  return {};
}

void publish_download_progress(core::Core& core, std::string_view id, uint64_t received, uint64_t total, bool done,
                               const std::optional<std::string>& error) {
  Json payload = Json::object();
  payload["id"] = std::string(id);
  payload["received"] = received;
  payload["total"] = total;
  payload["done"] = done;
  payload["error"] = error ? Json(*error) : Json(nullptr);
  core::emit_event_json(core, core::events::voice_download, payload);
}

DownloadJob single_file_download(std::string_view url, const ActiveDownload& entry, const fs::path& file, uint64_t total,
                                 uint64_t largest, std::string curl, core::CorePtr core) {
  return DownloadJob{fmt::format("url = {}\n", process::escape_curl_config_value(url)),
                     entry.item_id,
                     file,
                     total,
                     largest,
                     file,
                     entry.cancel,
                     entry.child_pid,
                     std::move(curl),
                     std::move(core)};
}

rt::Task<Status> run_download(DownloadJob job) {
  process::Command cmd(job.curl);
  rt::scrub_child_env(cmd);
  cmd.env("PATH", job.core->child_path.snapshot());
  cmd.std_in(process::Stdio::pipe).std_out(process::Stdio::null).std_err(process::Stdio::pipe);
  cmd.new_process_group(true);
  cmd.args({"-q", "-sS", "-L", "--fail", "--proto", "=https", "--proto-redir", "=https", "--connect-timeout", "30",
            "--speed-time", "120", "--speed-limit", "1024", "--max-filesize", std::to_string(job.largest)});
  if (job.output_file) {
    cmd.args({"-o", job.output_file->string()});
  } else {
    cmd.arg("--fail-early");
  }
  cmd.args({"-K", "-"});
  auto spawned = cmd.spawn();
  if (!spawned) co_return fail(download_failed("could not start curl"));
  process::Child child = std::move(*spawned);
  job.child_pid->store(child.pid());
  auto side = std::make_shared<StderrSide>();
  if (child.stderr_pipe()) {
    auto err = std::make_shared<UniqueFd>(std::move(child.stderr_pipe()));
    rt::submit_blocking([err, side]() mutable { collect_download_stderr(std::move(*err), side); });
  } else {
    side->done = true;
  }
  // A short text: it fits the pipe, so writing does not wait for curl.
  process::write_child_input(std::move(child.stdin_pipe()), job.config);
  std::optional<process::ExitStatus> exit;
  bool wait_failed = false;
  for (;;) {
    auto polled = child.try_wait();
    if (!polled) {
      wait_failed = true;
      break;
    }
    if (*polled) {
      exit = **polled;
      break;
    }
    if (job.cancel->load()) {
      child.kill();
    } else {
      publish_download_progress(*job.core, job.item_id, received_bytes(job.progress_path), job.total, false,
                                std::nullopt);
    }
    auto tick = sleep_download_tick();
    co_await std::move(tick);
  }
  job.child_pid->store(0);
  if (job.cancel->load()) co_return fail("Cancelled");
  if (!wait_failed && exit->success()) co_return Status{};
  std::string err;
  for (int waited = 0; waited <= 1000; waited += 20) {
    {
      std::lock_guard lock(side->mutex);
      if (side->done) {
        err = tidy_error_output(text::lossy_utf8(side->text), std::nullopt);
        break;
      }
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto waited_once = pause.async_wait(asio::use_awaitable);
    co_await std::move(waited_once);
  }
  co_return fail(download_failed(err.empty() ? "curl stopped with an error" : err));
}

Result<dispatch::BlockingJob> voice_download_model_command(const dispatch::CommandContext& ctx,
                                                           dispatch::TextIdRequest r) {
  core::CorePtr core = ctx.core;
  return dispatch::BlockingJob([core, id = std::move(r.id)]() -> dispatch::CommandReply {
    auto model = db::find_voice_model(id);
    if (!model) return std::unexpected(model.error());
    uint64_t total = model_total_bytes(**model);
    if (installed_model_path(core->data_dir, **model)) {
      publish_download_progress(*core, id, total, total, true, std::nullopt);
      return std::string("{}");
    }
    auto curl = core::find_user_program("curl", core->child_path.snapshot());
    if (!curl) return fail("curl not found");
    ActiveDownload entry{id};
    if (!claim_download(*core, entry)) return fail("Another download is running");
    rt::spawn(download_model_task(core, *model, *curl, entry));
    return std::string("{}");
  });
}

}  // namespace pellakin::voice
