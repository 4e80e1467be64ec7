// The upload worker and quick capture of the scripted program (run_app unchanged) against a
// service on 127.0.0.1, signed in through a private Secret Service:
//  - a 60 MB recording, held as a failed queue item until the program has settled, then retried:
//    the upload's time, and the program's peak RSS during it beside its idle RSS (the worker keeps
//    one chunk and its Base64 text in memory, so the two should lie within a few MB);
//  - 50 quick captures, capture to "saved", beside the service's own answer time to the same
//    request sent straight to it.
// One run, one table; the arguments bench/run passes to every benchmark are ignored.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/core/hex.hpp"
#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/testing/http_client.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/secret_service.hpp"

namespace pk = pellakin;
using pk::Json;
using pk::desktop::testing::FakeRequest;
using pk::desktop::testing::FakeService;
using Clock = std::chrono::steady_clock;

namespace {

// CORVESSA_BENCH_RECORDING_MB changes the size, to see that the upload's peak does not follow it.
uint64_t recording_mb() {
  const char* set = std::getenv("CORVESSA_BENCH_RECORDING_MB");
  const uint64_t mb = set ? std::strtoull(set, nullptr, 10) : 0;
  return mb ? mb : 60;
}
const uint64_t kRecordingBytes = recording_mb() * 1024 * 1024;
constexpr int kCaptures = 50;
const std::string kRecordingId = "5b0e7d2a-9c41-4f6e-8a3b-2d1c0f9e8a7b";
const std::string kItemId = "e3a1c9f0-7b2d-4e58-9f61-0a4b3c2d1e5f";

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when unreadable.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// From here on VmHWM counts only what comes after.
bool reset_peak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string json_answer(int status, const std::string& body) {
  return FakeService::answer(status, "application/json", body);
}

// Answers by path; keeps only when the recording's first chunk and its finish arrived (the
// helper itself keeps every request, 80 MB of Base64 here, in this process, not the program's).
struct BenchService {
  std::atomic<int64_t> first_chunk_ns{0};
  std::atomic<int64_t> finish_ns{0};
  std::atomic<int> chunks{0};

  std::optional<std::string> route(const FakeRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    const auto now = Clock::now().time_since_epoch().count();
    if (path.find("/chunks/") != std::string::npos) {
      int64_t none = 0;
      first_chunk_ns.compare_exchange_strong(none, now);
      ++chunks;
      return json_answer(200, R"({"done":false})");
    }
    if (path.ends_with("/finish")) {
      finish_ns = now;
      return json_answer(200, R"({"id":"v1"})");
    }
    if (path == "/api/v1/tasks") return json_answer(201, R"({"id":"t1"})");
    if (path == "/api/v1/whoami") return json_answer(200, R"({"business_id":"b","user":{"id":"u"}})");
    if (path == "/api/v1/projects") return json_answer(200, "[]");
    if (path == "/api/v1/notifications") return json_answer(200, R"({"unread_count":0,"items":[]})");
    if (path == "/api/video/devices") return json_answer(201, "{}");
    return json_answer(404, "{}");
  }
};

void write_recording(const std::filesystem::path& data_dir) {
  const auto folder = data_dir / "voice_recordings" / kRecordingId;
  std::filesystem::create_directories(folder);
  (void)pk::fs::write_file_atomic(folder / "meta.json",
                                  R"({"id":")" + kRecordingId + R"(","rate":16000,"started_at_ms":1})");
  // Random bytes: nothing in the path compresses or looks inside the encoded audio.
  std::ofstream out(folder / "audio.ogg", std::ios::binary);
  std::mt19937_64 random(7);
  std::vector<uint64_t> block(8192);
  for (uint64_t written = 0; written < kRecordingBytes; written += block.size() * 8) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
  // Failed, so the worker leaves it alone until the retry starts the measured upload.
  Json item = {{"id", kItemId},
               {"kind", "recording"},
               {"payload",
                {{"method", "POST"},
                 {"path", "/voice-notes/recordings/" + kRecordingId + "/finish"},
                 {"recording_id", kRecordingId},
                 {"body", {{"title", "Bench"}}}}},
               {"created_at", 1},
               {"attempts", 1},
               {"next_attempt_at", 0},
               {"last_error", "held for the benchmark"},
               {"status", "failed"}};
  (void)pk::fs::write_file_atomic(data_dir / "queue.json", pk::json::write(Json{{"items", Json::array({item})}}));
}

}  // namespace

int main() {
  if (!std::getenv("CORVESSA_TEST_BIN_DIR")) ::setenv("CORVESSA_TEST_BIN_DIR", CORVESSA_BENCH_BIN_DIR, 1);
  pk::testing::TempDir root;
  // The keyring daemon sometimes comes up without its login collection on a loaded machine.
  std::unique_ptr<pk::desktop::testing::SecretServiceSession> keyring_run;
  for (int attempt = 0; attempt < 3 && (!keyring_run || !keyring_run->error().empty()); ++attempt) {
    keyring_run.reset();
    keyring_run = std::make_unique<pk::desktop::testing::SecretServiceSession>(root.path() /
                                                                               ("keyring" + std::to_string(attempt)));
  }
  auto& keyring = *keyring_run;
  if (!keyring.error().empty()) {
    std::printf("skipped: no Secret Service (%s)\n", keyring.error().c_str());
    return 0;
  }
  const std::string session = R"({"token":"tok-bench","expires_at":"2999-01-01T00:00:00Z"})";
  for (const auto& [account, secret] :
       std::vector<std::pair<std::string, std::string>>{{"api-token", pk::hex_lower(session)}, {"moved-api-token", "31"}})
    if (!keyring
             .secret_tool({"store", "--label=x", "xdg:schema", "org.freedesktop.Secret.Generic", "service",
                           "app.corvessa.desktop.tokens", "account", account},
                          secret)
             .status.success()) {
      std::printf("failed: could not store the session\n");
      return 1;
    }

  BenchService script;
  FakeService service([&](const FakeRequest& r) { return script.route(r); });
  const auto home = root.path() / "home";
  write_recording(home / ".local/share/app.corvessa.desktop");

  pk::desktop::testing::ScriptedApp app(
      home, {}, {{"CORVESSA_SERVICE_URL", service.url()}, {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}});
  if (!app.started_error().empty() || app.request({{"op", "events"}}).is_null()) {
    std::printf("failed: the scripted program did not start (%s)\n", app.started_error().c_str());
    return 1;
  }
  auto capture = [&](const std::string& text) {
    return app.request({{"op", "invoke"}, {"window", "capture"}, {"url", "corvessa-app://localhost/capture.html"},
                        {"command", "capture"}, {"args", {{"text", text}}}});
  };
  // Settled: signed in (one capture answered "saved"), start-up work done.
  bool settled = false;
  for (int i = 0; i < 50 && !settled; ++i) {
    settled = capture("Warm-up")["value"].value("status", "") == "saved";
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!settled) {
    std::printf("failed: no capture was answered \"saved\"\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const pid_t pid = app.pid();
  const long idle_kb = status_kb(pid, "VmRSS");
  const long start_peak_kb = status_kb(pid, "VmHWM");
  const bool peak_reset = reset_peak(pid);

  const auto retried = Clock::now();
  auto answer = app.request(pk::desktop::testing::tray_call("queue_retry", {{"id", kItemId}}));
  if (answer.value("ok", false) != true) {
    std::printf("failed: queue_retry answered %s\n", pk::json::write(answer).c_str());
    return 1;
  }
  const auto deadline = retried + std::chrono::minutes(5);
  while (script.finish_ns == 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (script.finish_ns == 0) {
    std::printf("failed: the recording's upload did not finish in 5 minutes\n");
    return 1;
  }
  const auto finished = Clock::time_point(Clock::duration(script.finish_ns.load()));
  const auto first_chunk = Clock::time_point(Clock::duration(script.first_chunk_ns.load()));
  const long upload_peak_kb = status_kb(pid, "VmHWM");
  const long after_kb = status_kb(pid, "VmRSS");
  const double upload_s = ms_between(retried, finished) / 1000;

  std::vector<double> saved_ms;
  int not_saved = 0;
  for (int i = 0; i < kCaptures; ++i) {
    const auto t0 = Clock::now();
    auto out = capture("Bench task " + std::to_string(i));
    saved_ms.push_back(ms_between(t0, Clock::now()));
    not_saved += out["value"].value("status", "") != "saved";
  }
  std::vector<double> fake_ms;
  const std::string body = R"({"title":"Bench task"})";
  const auto request = pk::testing::request("POST", "/api/v1/tasks",
                                            "Content-Type: application/json\r\nAuthorization: Bearer tok-bench\r\n", body);
  for (int i = 0; i < kCaptures; ++i) {
    const auto t0 = Clock::now();
    auto reply = pk::testing::http_exchange(static_cast<uint16_t>(service.port()), request);
    fake_ms.push_back(ms_between(t0, Clock::now()));
    if (pk::testing::status_of(reply) != 201) ++not_saved;
  }
  app.request({{"op", "quit"}});
  app.wait();

  const double mb = static_cast<double>(kRecordingBytes) / (1024.0 * 1024.0);
  std::printf("recording upload (%.0f MB, 256 KiB chunks)\n", mb);
  std::printf("  %-42s %12.2f\n", "retry to finish, s", upload_s);
  std::printf("  %-42s %12.2f\n", "first chunk to finish, s", ms_between(first_chunk, finished) / 1000);
  std::printf("  %-42s %12.1f\n", "throughput, MB/s", mb / upload_s);
  std::printf("  %-42s %12d\n", "chunks sent", script.chunks.load());
  std::printf("  %-42s %12ld\n", "idle RSS before, kB", idle_kb);
  std::printf("  %-42s %12ld\n", "peak RSS of the start-up, kB", start_peak_kb);
  std::printf("  %-42s %12ld%s\n", "peak RSS during the upload, kB", upload_peak_kb,
              peak_reset ? "" : " (peak not reset: whole life)");
  std::printf("  %-42s %12ld\n", "RSS after, kB", after_kb);
  std::printf("  %-42s %12.1f\n", "upload peak - idle, MB", static_cast<double>(upload_peak_kb - idle_kb) / 1024);
  std::printf("%-44s %12s %12s\n", "quick capture (50)", "app", "fake alone");
  std::printf("  %-42s %12.1f %12.2f\n", "median, ms", median(saved_ms), median(fake_ms));
  std::printf("  %-42s %12.1f %12.2f\n", "p90, ms", percentile(saved_ms, 0.9), percentile(fake_ms, 0.9));
  std::printf("  %-42s %12.1f %12.2f\n", "max, ms", percentile(saved_ms, 1.0), percentile(fake_ms, 1.0));
  if (not_saved) std::printf("  %d answers were not \"saved\" / 201\n", not_saved);
  return not_saved ? 1 : 0;
}
