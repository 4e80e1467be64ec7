// The tray's voice commands through the scripted program: the status snapshot and the speech
// model download from a model hub on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <set>

#include "base/crypto/sha256.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/fake_model_hub.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
using testing::FakeModelHub;
using testing::FakeRequest;
using testing::FakeService;
using testing::ScriptedApp;
namespace sfs = std::filesystem;

using testing::error_of;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, _] : object.items()) out.push_back(key);
  return out;
}

const Json& model_entry(const Json& status, const std::string& id) {
  for (const auto& m : status["models"])
    if (m["id"] == id) return m;
  static const Json none;
  return none;
}

TEST(VoiceCommands, TheStatusSnapshotHoldsEveryKeyInOrderAndTheCatalogue) {
  TempDir home;
  // A partial of whisper-base counts in its entry; an unrelated file does not.
  home.write(".local/share/app.corvessa.desktop/models/whisper-base/ggml-base.bin.part", std::string(1000, 'p'));
  home.write(".local/share/app.corvessa.desktop/models/whisper-base/notes.txt", "x");
  ScriptedApp app(home.path());
  ASSERT_EQ(app.started_error(), "");
  auto answer = tray(app, "voice_status");
  ASSERT_EQ(answer["ok"], true) << answer.dump() << fs::read_file(app.log_dir() / "desktop.log").value_or("");
  const Json status = answer["value"];
  EXPECT_EQ(keys_of(status),
            (std::vector<std::string>{"phase", "mode", "seconds", "level", "max_seconds", "draft", "error", "project_hint",
                                      "settings", "models", "downloading", "note_hotkey", "dictation_hotkey",
                                      "note_hotkey_ok", "dictation_hotkey_ok", "accessibility", "parakeet_languages"}));
  EXPECT_EQ(status["phase"], "idle");
  EXPECT_EQ(status["mode"], nullptr);
  EXPECT_EQ(status["max_seconds"], 5400);
  EXPECT_EQ(status["downloading"], nullptr);
  EXPECT_EQ(json::write(status["settings"]),
            R"({"model":"parakeet-v3-int8","language":"auto","dictation":false,"dictation_paste":false})");
  EXPECT_EQ(status["note_hotkey"], "Ctrl+Alt+V");
  EXPECT_EQ(status["dictation_hotkey"], "Ctrl+Alt+D");
  std::vector<std::string> ids;
  for (const auto& m : status["models"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"parakeet-v3-int8", "whisper-large-v3-turbo-q5_0", "whisper-small", "whisper-base"}));
  const Json& parakeet = model_entry(status, "parakeet-v3-int8");
  EXPECT_EQ(keys_of(parakeet),
            (std::vector<std::string>{"id", "label", "engine", "size", "installed", "partial", "license", "languages"}));
  EXPECT_EQ(parakeet["size"], 670478772u);
  EXPECT_EQ(parakeet["engine"], "parakeet");
  EXPECT_EQ(parakeet["languages"], status["parakeet_languages"]);
  ASSERT_EQ(status["parakeet_languages"].size(), 25u);
  EXPECT_EQ(status["parakeet_languages"].front(), "bg");
  EXPECT_EQ(status["parakeet_languages"].back(), "uk");
  EXPECT_EQ(model_entry(status, "whisper-base")["partial"], 1000);
  EXPECT_EQ(model_entry(status, "whisper-base")["installed"], false);
  EXPECT_EQ(model_entry(status, "whisper-base")["languages"], Json::array());

  // Video transcription would use the chosen model, which is not here; keys sorted by name.
  ASSERT_EQ(tray(app, "voice_set_settings", {{"settings", {{"model", "whisper-small"}}}})["ok"], true);
  answer = app.request({{"op", "invoke"},
                        {"window", "main"},
                        {"url", "https://app.corvessa.com/dashboard/talk/video/x"},
                        {"command", "video_speech_status"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const Json video = answer["value"];
  EXPECT_EQ(keys_of(video), (std::vector<std::string>{"downloading", "error", "freeDiskBytes", "model", "ready"}));
  EXPECT_EQ(video["ready"], false);
  EXPECT_EQ(json::write(video["model"]),
            fmt::format(R"({{"id":"whisper-small","label":"Whisper small","license":{},"size":487601967}})",
                        json::write(Json(model_entry(status, "whisper-small")["license"]))));
}

// Not a repeated pattern, so a shifted or cut partial cannot pass its digest.
std::string model_bytes(std::size_t n) {
  std::string out(n, '\0');
  uint32_t x = 7;
  for (auto& c : out) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

struct DownloadWorld {
  TempDir home;
  std::string body = model_bytes(4'000'000);
  FakeModelHub hub;
  std::optional<ScriptedApp> app;

  // `stall_s`: the seconds of silence that end a download; `hub_url`: where the hub is asked, the
  // fake's own address when empty.
  explicit DownloadWorld(const std::string& stall_s = "4", const std::string& hub_url = "") {
    hub.bodies = {{"ggml-base.bin", body}};
    const Json catalogue = {{"ggml-base.bin", {{"size", body.size()}, {"digest", crypto::sha1_hex(body)}}}};
    app.emplace(home.path(), std::vector<std::string>{},
                std::vector<std::pair<std::string, std::string>>{{"CORVESSA_TEST_MODEL_HUB", hub_url.empty() ? hub.service.url() : hub_url},
                                                                 {"CORVESSA_SPEECH_MODEL_CATALOGUE", catalogue.dump()},
                                                                 {"CORVESSA_DOWNLOAD_STALL_S", stall_s}});
    app->request({{"op", "tray-click"}, {"x", 100.0}, {"y", 0.0}});  // the tray window, which hears the events
  }
  sfs::path folder() const { return app->data_dir() / "models/whisper-base"; }
  Json status() { return tray(*app, "voice_status")["value"]; }
  // Cancels the download and waits until none runs: the status then. Its error tells what ended
  // it: a cancel leaves none, the stall or connection limit their own.
  Json cancel_and_wait() {
    EXPECT_EQ(tray(*app, "voice_model_cancel")["ok"], true);
    Json now;
    EXPECT_TRUE(pellakin::testing::eventually(
        [&] {
          now = status();
          return now["downloading"].is_null();
        },
        std::chrono::seconds(90)))
        << now.dump();
    return now;
  }
  // Waits for the running download to end (a cancel is heard within a second, a stall at 4 s):
  // the status after it.
  Json finished() {
    return finished_watching([](const Json&) {});
  }
  // finished(), with every status read on the way shown to `look`.
  Json finished_watching(const std::function<void(const Json&)>& look) {
    Json last;
    for (int round = 0; round < 3; ++round)
      if (pellakin::testing::eventually([&] {
            last = status();
            look(last);
            return last["downloading"].is_null();
          }))
        break;
    return last;
  }
  int voice_events() {
    int n = 0;
    const Json answer = app->request({{"op", "events"}, {"window", "tray"}});
    for (const auto& e : answer["events"]) n += e.value("name", "") == "voice-changed";
    return n;
  }
};

// The first status after a start reads no digest on the main thread: the model is being checked,
// then installed (or not), with the entry's usual keys once its digest is known.
TEST(VoiceCommands, AModelOnDiskIsCheckedOnAWorkerAndThenInstalled) {
  TempDir home;
  const std::string body = model_bytes(4'000'000);
  home.write(".local/share/app.corvessa.desktop/models/whisper-base/ggml-base.bin", body);
  const Json catalogue = {{"ggml-base.bin", {{"size", body.size()}, {"digest", crypto::sha1_hex(body)}}}};
  ScriptedApp app(home.path(), {},
                  std::vector<std::pair<std::string, std::string>>{{"CORVESSA_TEST_MODEL_HUB", "http://127.0.0.1:9"},
                                                                   {"CORVESSA_SPEECH_MODEL_CATALOGUE", catalogue.dump()}});
  ASSERT_EQ(app.started_error(), "");
  Json entry = model_entry(tray(app, "voice_status")["value"], "whisper-base");
  EXPECT_EQ(entry["checking"], true) << entry;
  EXPECT_EQ(entry["installed"], false) << entry;
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    entry = model_entry(tray(app, "voice_status")["value"], "whisper-base");
    return !entry.contains("checking");
  })) << entry;
  EXPECT_EQ(entry["installed"], true);
  EXPECT_EQ(keys_of(entry),
            (std::vector<std::string>{"id", "label", "engine", "size", "installed", "partial", "license", "languages"}));
}

TEST(VoiceCommands, ASpeechModelDownloadResumesAfterABreakAndACancelKeepsThePartial) {
  DownloadWorld w;
  EXPECT_EQ(error_of(tray(*w.app, "voice_model_download", {{"id", "nope"}})), "Unknown model");

  // The connection dies after 1000 bytes of the body: what came is kept.
  w.hub.special = [&](const FakeRequest&) -> std::optional<std::string> {
    return "HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\nConnection: close\r\n\r\n" + w.body.substr(0, 1000);
  };
  ASSERT_EQ(tray(*w.app, "voice_model_download", {{"id", "whisper-base"}})["ok"], true);
  auto status = w.finished();
  const std::string broke = status["error"].is_string() ? status["error"].get<std::string>() : status.dump();
  EXPECT_TRUE(broke.starts_with("Download interrupted: ") && broke.ends_with(". Try again to resume.")) << broke;
  EXPECT_EQ(model_entry(status, "whisper-base")["partial"], 1000);

  // The hub goes on from there, then falls silent: a second start and a delete are refused
  // while it runs; cancelling ends it without an error, the partial kept for later.
  w.hub.special = [&](const FakeRequest&) -> std::optional<std::string> {
    return FakeService::then_silent(fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-3999999/4000000\r\n"
                                                "Content-Length: 3999000\r\n\r\n{}",
                                                w.body.substr(1000, 500)));
  };
  ASSERT_EQ(tray(*w.app, "voice_model_download", {{"id", "whisper-base"}})["ok"], true);
  status = w.status();
  ASSERT_TRUE(status["downloading"].is_object()) << status.dump();
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(keys_of(status["downloading"]), (std::vector<std::string>{"model", "done", "total", "file"}));
  EXPECT_EQ(status["downloading"]["model"], "whisper-base");
  EXPECT_EQ(status["downloading"]["total"], 4000000);
  EXPECT_EQ(error_of(tray(*w.app, "voice_model_download", {{"id", "whisper-small"}})), "A download is already running.");
  EXPECT_EQ(error_of(tray(*w.app, "voice_model_delete", {{"id", "whisper-base"}})), "The model is in use right now.");
  EXPECT_TRUE(pellakin::testing::eventually([&] { return w.status()["downloading"]["done"] == 1500; }));
  EXPECT_EQ(w.status()["downloading"]["file"], "ggml-base.bin");
  ASSERT_EQ(tray(*w.app, "voice_model_cancel")["ok"], true);
  status = w.finished();
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(model_entry(status, "whisper-base")["partial"], 1500);
  EXPECT_NE(w.hub.service.requests().back().head.find("Range: bytes=1000-"), std::string::npos);

  // The whole rest: the file is checked and takes its name. Progress is stored at every block
  // but told to the tray far less often.
  w.hub.special = nullptr;
  const int events_before = w.voice_events();
  ASSERT_EQ(tray(*w.app, "voice_model_download", {{"id", "whisper-base"}})["ok"], true);
  status = w.finished();
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_NE(w.hub.service.requests().back().head.find("Range: bytes=1500-"), std::string::npos);
  EXPECT_EQ(model_entry(status, "whisper-base")["installed"], true);
  EXPECT_EQ(model_entry(status, "whisper-base")["partial"], 0);
  EXPECT_EQ(fs::read_file(w.folder() / "ggml-base.bin").value(), w.body);
  const int events = w.voice_events() - events_before;
  EXPECT_GE(events, 2);   // started, ended
  EXPECT_LT(events, 20);  // not one per block (4 MB comes in hundreds)

  // Deleting it; then a hub that sends the file from a plain-http address is not followed.
  ASSERT_EQ(tray(*w.app, "voice_model_delete", {{"id", "whisper-base"}})["ok"], true);
  EXPECT_FALSE(sfs::exists(w.folder()));
  w.hub.special = [&](const FakeRequest&) -> std::optional<std::string> {
    return FakeService::answer(302, "text/plain", "", "Location: " + w.hub.service.url() + "/elsewhere/ggml-base.bin\r\n");
  };
  ASSERT_EQ(tray(*w.app, "voice_model_download", {{"id", "whisper-base"}})["ok"], true);
  EXPECT_EQ(w.finished()["error"], "Download failed (HTTP 302)");
  EXPECT_EQ(w.hub.gets("ggml-base.bin"), 4);

  // The tray clears the error it shows; each clear tells the tray the voice state changed (the
  // second one counted, when the download's own last event has long come).
  const Json cleared = tray(*w.app, "voice_clear_error");
  EXPECT_EQ(cleared["ok"], true) << cleared.dump();
  EXPECT_TRUE(cleared.contains("value") && cleared.at("value").is_null()) << cleared.dump();
  EXPECT_EQ(w.status()["error"], nullptr);
  const int events_before_clear = w.voice_events();
  ASSERT_EQ(tray(*w.app, "voice_clear_error")["ok"], true);
  EXPECT_EQ(w.voice_events(), events_before_clear + 1);
}

// A hub gone silent mid-file, then one that never answers the resume: Cancel ends each download
// at once, long before the stall limit (45 s, the program's own), and what came stays for a resume.
TEST(VoiceCommands, ACancelEndsAStalledDownloadWithoutWaitingForTheStallLimit) {
  DownloadWorld w("45");
  struct Row {
    const char* name;
    std::string answer;  // sent before the silence
    Json done;           // the progress shown once the hub is silent
  };
  const Row rows[] = {
      {"silent after the head and 1000 bytes", "HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\n\r\n" + w.body.substr(0, 1000),
       1000},
      {"silent before the head of the resume", "", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    w.hub.special = [&](const FakeRequest&) -> std::optional<std::string> { return FakeService::then_silent(row.answer); };
    const std::size_t asked = w.hub.service.requests().size();
    ASSERT_EQ(tray(*w.app, "voice_model_download", {{"id", "whisper-base"}})["ok"], true);
    ASSERT_TRUE(pellakin::testing::eventually([&] {
      const Json status = w.status();
      return w.hub.service.requests().size() > asked && status["downloading"].is_object() &&
             (row.done.is_null() || status["downloading"]["done"] == row.done);
    }));
    const Json status = w.cancel_and_wait();
    EXPECT_EQ(status["error"], nullptr);
    EXPECT_EQ(model_entry(status, "whisper-base")["partial"], 1000);
  }
  EXPECT_NE(w.hub.service.requests().back().head.find("Range: bytes=1000-"), std::string::npos);
}

// A hub that never takes the connection (its listener's queue full, nothing accepted): Cancel
// ends the download at once, not at the 20 s the connection is given.
TEST(VoiceCommands, ACancelEndsADownloadWhoseHubNeverTakesTheConnection) {
  UniqueFd full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(full.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(full.get(), 0), 0);
  ASSERT_EQ(::getsockname(full.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::connect(queued.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // the one place
  DownloadWorld w("45", fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port)));
  ASSERT_EQ(tray(*w.app, "voice_model_download", {{"id", "whisper-base"}})["ok"], true);
  ASSERT_TRUE(w.status()["downloading"].is_object());
  const Json status = w.cancel_and_wait();
  EXPECT_EQ(status["error"], nullptr);
}

// Each way a hub can fail a download, with a partial left or not before it: the tray's error,
// what stays on disk and what was asked for.
TEST(VoiceCommands, EachFailedDownloadSaysWhatHappenedAndKeepsOnlyAResumablePartial) {
  DownloadWorld w;
  const std::string& body = w.body;
  using Hub = std::function<std::optional<std::string>(const FakeRequest&)>;
  const auto whole = [](std::string bytes) -> Hub {
    return [bytes](const FakeRequest&) { return FakeService::answer(200, "application/octet-stream", bytes); };
  };
  const struct Case {
    const char* what;
    std::string partial;  // left in ggml-base.bin.part before the start
    Hub hub;
    std::optional<std::string> error;  // none: installed
    uint64_t partial_after;
    const char* range;  // the request's Range header, "" for none
  } cases[] = {
      {"a whole answer to a range restarts", std::string(1000, 'j'), whole(body), std::nullopt, 0, "bytes=1000-"},
      {"other bytes of the right size", "", whole(std::string(body.size(), 'q')),
       "ggml-base.bin failed its integrity check and was removed.", 0, ""},
      {"416", body.substr(0, 1000), [](const FakeRequest&) { return FakeService::answer(416, "text/plain", ""); },
       "The partial download was invalid and was removed. Try again.", 0, "bytes=1000-"},
      {"a partial answer from another offset", body.substr(0, 1000),
       [&](const FakeRequest&) {
         return FakeService::answer(206, "application/octet-stream", body.substr(0, 1000),
                                    "Content-Range: bytes 0-999/4000000\r\n");
       },
       "The partial download was invalid and was removed. Try again.", 0, "bytes=1000-"},
      {"a stall", "",
       [&](const FakeRequest&) {
         return FakeService::then_silent("HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\n\r\n" + body.substr(0, 1000));
       },
       "The download stalled. Try again to resume.", 1000, ""},
      {"more than the file", "", whole(body + "extra"), "ggml-base.bin is larger than expected and was removed. Try again.",
       0, ""},
      {"404", "", [](const FakeRequest&) { return FakeService::answer(404, "text/plain", "no"); },
       "Download failed (HTTP 404)", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sfs::remove_all(w.folder());
    if (!c.partial.empty()) {
      sfs::create_directories(w.folder());
      ASSERT_TRUE(fs::write_file_atomic(w.folder() / "ggml-base.bin.part", c.partial));
    }
    w.hub.special = c.hub;
    ASSERT_EQ(tray(*w.app, "voice_model_download", {{"id", "whisper-base"}})["ok"], true);
    const Json status = w.finished();
    ASSERT_TRUE(status["downloading"].is_null()) << status.dump();
    EXPECT_EQ(status["error"], c.error ? Json(*c.error) : Json(nullptr));
    EXPECT_EQ(model_entry(status, "whisper-base")["installed"], !c.error);
    EXPECT_EQ(model_entry(status, "whisper-base")["partial"], c.partial_after);
    if (!c.error) {
      EXPECT_EQ(fs::read_file(w.folder() / "ggml-base.bin").value_or(""), body);
    }
    const auto head = w.hub.service.requests().back().head;
    if (*c.range) {
      EXPECT_NE(head.find(std::string("Range: ") + c.range), std::string::npos) << head;
    } else {
      EXPECT_EQ(head.find("Range:"), std::string::npos) << head;
    }
  }

  // A slow hub, a block every 30 ms: the tray hears of it at most once per 300 ms, start and end
  // aside, while the progress itself moves at every block.
  sfs::remove_all(w.folder());
  w.hub.special = [&](const FakeRequest&) {
    return FakeService::trickled(FakeService::answer(200, "application/octet-stream", body), 40'000, 30);
  };
  const int events_before = w.voice_events();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(tray(*w.app, "voice_model_download", {{"id", "whisper-base"}})["ok"], true);
  std::set<int64_t> seen;
  const Json status = w.finished_watching([&](const Json& s) {
    if (s["downloading"].is_object()) seen.insert(s["downloading"]["done"].get<int64_t>());
  });
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(model_entry(status, "whisper-base")["installed"], true);
  const int events = w.voice_events() - events_before;
  // `took` encloses the whole download, so a load that slows it only widens the allowance, while
  // an event for each of the 100 blocks overruns it.
  EXPECT_LE(events, 3 + took / std::chrono::milliseconds(300)) << "in " << took / std::chrono::milliseconds(1) << " ms";
  // How many statuses the polls saw depends on how fast they came; a value between the ends
  // shows the status moving while the tray was told less often.
  EXPECT_TRUE(std::ranges::any_of(seen, [&](int64_t done) { return done > 0 && done < static_cast<int64_t>(body.size()); }))
      << "progress seen " << seen.size();
}

}  // namespace
}  // namespace pellakin::desktop
