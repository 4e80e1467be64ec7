#include "desktop/src/video/render/render_job.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/http/client/http_client.hpp"
#include "base/process/process.hpp"
#include "desktop/src/service/service_client.hpp"
#include "desktop/src/video/render_assets.hpp"

namespace pellakin::desktop {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

rt::Task<void> render_pause(std::chrono::milliseconds how_long) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(how_long);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The started renderer: its group stopped, the child reaped and render.pid removed when released
// (on the blocking pool by the job; here as the last resort).
struct RendererProcess {
  process::Child child;
  sfs::path pid_file;
  void release() {
    if (pid_file.empty()) return;
    // A child already reaped (it ended during the readiness wait) is not signalled: its pid
    // may belong to another process by now.
    if (child.running()) {
      video::renderer_group_stop(child.pid());
      (void)child.wait();
    }
    std::error_code ec;
    sfs::remove(pid_file, ec);
    pid_file.clear();
  }
  ~RendererProcess() { release(); }
};

void send_render_progress(const std::function<void(Json)>& channel, double fraction) {
  if (!channel) return;
  Json message = Json::object();
  message["fraction"] = std::isfinite(fraction) ? Json(std::clamp(fraction, 0.0, 1.0)) : Json(nullptr);
  message["stage"] = "render";
  channel(std::move(message));
}

// The reply's body as JSON whatever its status.
Result<Json> renderer_json(const http::HttpClient& client, http::HttpRequest request) {
  auto answer = client.send(request);
  if (!answer) return std::unexpected(answer.error());
  auto value = json::parse(answer->body);
  if (!value) return std::unexpected(value.error());
  return std::move(*value);
}

Result<Json> renderer_post(const http::HttpClient& client, const std::string& base, const std::string& path,
                           const std::string& token, const Json& body) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/{}", base, path);
  with_bearer(request, token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = json::write(body);
  return renderer_json(client, std::move(request));
}

Result<Json> renderer_get(const http::HttpClient& client, const std::string& url, const std::string& token) {
  http::HttpRequest request;
  request.url = url;
  with_bearer(request, token);
  return renderer_json(client, std::move(request));
}

Result<uint16_t> pick_free_port() {
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return fail(fs::errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(fs::errno_text(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(fs::errno_text(errno));
  return ntohs(addr.sin_port);
}

// A whole number written without a point or exponent, not negative.
std::optional<uint64_t> plain_count(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

Json render_job_object(const RenderJob& job, const video::FileServerHandle& files) {
  Json assets = Json::array();
  for (const auto& [name, path] : job.local_files) assets.push_back(video::render_asset_entry(name, files.port(), files.token()));
  for (const auto& [name, url] : job.remote_assets) assets.push_back(Json{{"name", name}, {"url", url}});
  Json body = Json::object();
  body["kind"] = "video";
  body["composition"] = job.composition;
  body["assets"] = std::move(assets);
  body["output"] = Json{{"width", job.width}, {"height", job.height}, {"fps", 30}, {"format", "mp4"}};
  return body;
}

// The result streamed into `<name>.mp4.part`, then renamed over the output; only a 2xx counts.
Result<uint64_t> save_render_result(const http::HttpClient& client, const std::string& url, const std::string& token,
                                    const sfs::path& output, video::RenderInFlight* in_flight) {
  if (in_flight && in_flight->quitting()) return fail("the program is quitting");
  std::error_code ec;
  sfs::create_directories(output.parent_path(), ec);
  if (ec) return fail(ec.message());
  sfs::path part = output;
  part.replace_extension("mp4.part");
  UniqueFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) return fail(fs::errno_text(errno));
  if (in_flight) in_flight->writing(part);
  uint64_t bytes = 0;
  long status = 0;
  std::string write_error;
  http::HttpRequest request;
  request.url = url;
  with_bearer(request, token);
  request.on_status = [&](long s) {
    status = s;
    return s >= 200 && s <= 299;
  };
  request.on_body = [&](std::string_view piece) {
    if (in_flight && in_flight->quitting()) return false;
    while (!piece.empty()) {
      ssize_t n = ::write(out.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_error = fs::errno_text(errno);
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      bytes += static_cast<uint64_t>(n);
    }
    return true;
  };
  auto answer = client.send(request);
  auto drop_part = [&] { sfs::remove(part, ec); };
  if (!write_error.empty()) return drop_part(), fail(write_error);
  if (status != 0 && (status < 200 || status > 299)) return drop_part(), failf("the renderer answered {} for the video", status);
  if (!answer) return drop_part(), fail(answer.error());
  if (answer->status < 200 || answer->status > 299) return drop_part(), failf("the renderer answered {} for the video", answer->status);
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) return drop_part(), fail(fs::errno_text(errno));
  sfs::rename(part, output, ec);
  if (ec) return fail(ec.message());
  return bytes;
}

struct RendererLink {
  std::shared_ptr<http::HttpClient> client;
  std::string base;
  std::string token;
};

// From readiness to the saved file; the caller stops the renderer and the file server after.
rt::Task<Result<RenderOutcome>> drive_renderer(const RenderJob& job, RendererProcess& renderer,
                                                const video::FileServerHandle& files, RendererLink link,
                                                uint64_t limit_s) {
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto health = [&]() -> Result<long> {
      http::HttpRequest request;
      request.url = link.base + "/health";
      auto answer = link.client->send(request);
      if (!answer) return std::unexpected(answer.error());
      return answer->status;
    };
    auto asking = rt::run_blocking(std::move(health));
    auto status = co_await std::move(asking);
    if (status && *status >= 200 && *status <= 299) break;
    // A renderer that already ended will never answer.
    auto ended = renderer.child.try_wait();
    if (!ended || *ended || std::chrono::steady_clock::now() - started > job.ready_limit)
      co_return fail("the renderer did not start (see render.log)");
    co_await render_pause(300ms);
  }

  const Json body = render_job_object(job, files);
  std::optional<Json> accepted;
  if (job.pieces) {
    Json with_pieces = body;
    with_pieces["pieces"] = *job.pieces;
    auto post = [&] { return renderer_post(*link.client, link.base, "pieces", link.token, with_pieces); };
    auto posting = rt::run_blocking(std::move(post));
    auto reply = co_await std::move(posting);
    if (reply && reply->is_object() && reply->contains("id")) accepted = std::move(*reply);
  }
  if (!accepted) {
    auto post = [&] { return renderer_post(*link.client, link.base, "jobs", link.token, body); };
    auto posting = rt::run_blocking(std::move(post));
    auto reply = co_await std::move(posting);
    if (!reply) co_return std::unexpected(reply.error());
    accepted = std::move(*reply);
  }
  if (!accepted->is_object() || !accepted->contains("id") || !(*accepted)["id"].is_string()) {
    const Json* why = accepted->is_object() && accepted->contains("error") ? &(*accepted)["error"] : nullptr;
    co_return failf("the renderer refused the video ({})", why && why->is_string() ? why->get<std::string>() : "no reason");
  }
  const std::string id = (*accepted)["id"].get<std::string>();

  RenderOutcome outcome;
  const auto job_started = std::chrono::steady_clock::now();
  for (;;) {
    co_await render_pause(500ms);
    auto get = [&] { return renderer_get(*link.client, fmt::format("{}/jobs/{}", link.base, id), link.token); };
    auto getting = rt::run_blocking(std::move(get));
    auto state = co_await std::move(getting);
    if (!state) co_return std::unexpected(state.error());
    const std::string now = state->is_object() && state->contains("state") && (*state)["state"].is_string()
                                ? (*state)["state"].get<std::string>()
                                : "";
    if (now == "done") {
      const Json result = state->contains("result") ? (*state)["result"] : Json(nullptr);
      if (result.is_object() && result.contains("pieces") && result.contains("piecesMade")) {
        auto pieces = plain_count(result["pieces"]);
        auto made = plain_count(result["piecesMade"]);
        if (pieces && made) outcome.pieces = std::pair(*pieces, *made);
      }
      break;
    }
    if (now == "failed") {
      co_return failf("the render failed ({})", state->contains("error") ? json::write((*state)["error"]) : "");
    }
    double fraction = 0;
    if (state->is_object() && state->contains("progress") && (*state)["progress"].is_number())
      fraction = (*state)["progress"].get<double>();
    send_render_progress(job.progress, std::isfinite(fraction) ? std::clamp(fraction, 0.0, 0.99) : 0.0);
    if (std::chrono::steady_clock::now() - job_started > std::chrono::seconds(limit_s))
      co_return fail("the renderer took too long");
  }

  auto save = [&] {
    return save_render_result(*link.client, fmt::format("{}/jobs/{}/result", link.base, id), link.token, job.output,
                              job.in_flight.get());
  };
  auto saving = rt::run_blocking(std::move(save));
  auto bytes = co_await std::move(saving);
  if (!bytes) co_return std::unexpected(bytes.error());
  outcome.bytes = *bytes;
  co_return outcome;
}

// The renderer's environment, rebuilt from nothing.
void renderer_environment(process::Command& command, const std::string& token, uint16_t port,
                          const sfs::path& work, uint64_t limit_s) {
  const char* home = std::getenv("HOME");
  command.env_clear()
      .env("HOME", home ? home : "")
      .env("PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin")
      .env("RENDER_TOKEN", token)
      .env("PORT", std::to_string(port))
      .env("HOST", "127.0.0.1")
      .env("ALLOW_LOCAL_ASSETS", "1")
      .env("DATA_DIR", work.string())
      .env("RENDER_WORKERS", "auto")
      .env("PIECE_CACHE", "1")
      .env("PIECE_CACHE_MB", "1000")
      .env("JOB_TIMEOUT_SECONDS", std::to_string(limit_s))
      .env("CV_RENDER_NO_TELEMETRY", "1")
      .env("DO_NOT_TRACK", "1");
}

// One render runs at a time: a part file found before it starts is one that never ended.
void remove_unfinished_exports(const sfs::path& exports) {
  std::error_code ec;
  for (auto it = sfs::directory_iterator(exports, ec); !ec && it != sfs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (it->path().filename().string().ends_with(".mp4.part") && sfs::is_regular_file(it->symlink_status(entry_ec)))
      sfs::remove(it->path(), entry_ec);
  }
}

}  // namespace

sfs::path renderer_script_path(const sfs::path& data_dir) { return data_dir / "cv-render" / "src" / "index.js"; }

uint64_t render_time_limit(double seconds) {
  if (!std::isfinite(seconds)) return 900;
  const double scaled = std::trunc(std::max(seconds, 0.0) * 15);
  return static_cast<uint64_t>(std::clamp(scaled, 900.0, 7200.0));
}

void stop_stale_renderer(const sfs::path& pid_file, const sfs::path& script) {
  auto text = fs::read_file(pid_file);
  std::error_code ec;
  if (text) {
    auto trimmed = std::string(*text);
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n"));
    trimmed.erase(trimmed.find_last_not_of(" \t\r\n") + 1);
    int pid = 0;
    auto [end, err] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), pid);
    const bool number = err == std::errc() && end == trimmed.data() + trimmed.size() && !trimmed.empty();
    if (number && pid > 1 && ::getpgid(pid) == pid) {
      // Only our own renderer: "node <script>" on its command line.
      auto cmdline = fs::read_file(fmt::format("/proc/{}/cmdline", pid));
      if (cmdline) {
        std::vector<std::string> args;
        for (std::size_t at = 0; at < cmdline->size();) {
          auto nul = std::min(cmdline->find('\0', at), cmdline->size());
          args.push_back(cmdline->substr(at, nul - at));
          at = nul + 1;
        }
        const bool ours = args.size() >= 2 && sfs::path(args[0]).filename() == "node" && args[1] == script.string();
        if (ours) video::renderer_group_stop(pid);
      }
    }
  }
  sfs::remove(pid_file, ec);
}

rt::Task<Result<RenderOutcome>> render_job(RenderJob job) {
  const auto script = renderer_script_path(job.data_dir);
  std::error_code ec;
  if (!sfs::is_regular_file(script, ec) || !script.parent_path().has_parent_path()) co_return fail("render_missing");
  const auto renderer_dir = script.parent_path().parent_path();
  const auto work = job.data_dir / "render-work";
  sfs::create_directories(work, ec);
  if (ec) co_return fail(ec.message());
  const auto log_path = job.data_dir / "render.log";
  {
    UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!log) co_return fail(fs::errno_text(errno));
  }
  const auto pid_file = job.data_dir / "render.pid";
  auto stale = [pid_file, script, exports = job.output.parent_path()] {
    stop_stale_renderer(pid_file, script);
    remove_unfinished_exports(exports);
  };
  auto stopping = rt::run_blocking(std::move(stale));
  co_await std::move(stopping);
  const uint64_t limit_s = render_time_limit(job.seconds);

  auto served = video::render_file_server(job.local_files);
  if (!served) co_return std::unexpected(served.error());
  auto port = pick_free_port();
  if (!port) co_return std::unexpected(port.error());
  const std::string token = video::new_render_token();

  process::Command command(job.node);
  command.arg(script.string()).cwd(renderer_dir.string()).std_in(process::Stdio::null).output_to_file(log_path.string());
  renderer_environment(command, token, *port, work, limit_s);
  auto child = command.spawn();
  if (!child) co_return failf("the renderer did not start ({})", child.error());
  RendererProcess renderer{std::move(*child), pid_file};
  (void)fs::write_file_atomic(pid_file, std::to_string(renderer.child.pid()));
  if (job.in_flight) job.in_flight->started(renderer.child.pid(), pid_file);

  http::HttpClientSettings settings;
  settings.connect_timeout = 5s;
  settings.total_timeout = 0ms;  // none: the result may be large
  auto client = http::HttpClient::build(settings);
  Result<RenderOutcome> outcome = std::unexpected(std::string());
  if (!client) {
    outcome = std::unexpected(client.error());
  } else {
    RendererLink link{*client, fmt::format("http://127.0.0.1:{}", *port), token};
    auto driving = drive_renderer(job, renderer, *served, std::move(link), limit_s);
    outcome = co_await std::move(driving);
  }
  // The renderer first, then the file server.
  if (job.in_flight) job.in_flight->finished();
  auto stop = [&renderer] { renderer.release(); };
  auto releasing = rt::run_blocking(std::move(stop));
  co_await std::move(releasing);
  served->release();
  if (outcome) send_render_progress(job.progress, 1.0);
  co_return outcome;
}

}  // namespace pellakin::desktop
