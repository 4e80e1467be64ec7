#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/crypto/base64.hpp"
#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "base/testing/scoped_env.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/update/minisign.hpp"
#include "desktop/src/update/update_banner.hpp"
#include "desktop/src/update/update_check.hpp"
#include "desktop/src/update/update_install.hpp"
#include "desktop/src/speech/speech_models.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/private_pulse.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/service_app_run.hpp"

namespace pellakin::desktop::update {
namespace {

namespace stdfs = std::filesystem;
using pellakin::testing::TempDir;
using testing::FakeService;

void run_or_fail(const std::vector<std::string>& argv) {
  process::Command c(argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i) c.arg(argv[i]);
  c.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto done = process::run(c);
  ASSERT_TRUE(done && done->status.success()) << argv[0] << " " << argv[1];
}

// A minisign key pair made by the minisign program, without a password.
struct SigningKey {
  TempDir dir;
  SigningKey() { run_or_fail({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.sec").string()}); }
  std::string public_file() const { return *fs::read_file(dir / "k.pub"); }
  std::string sign(const stdfs::path& file, bool legacy = false, const std::string& comment = "release") const {
    std::vector<std::string> argv{"minisign", "-S", "-s", (dir / "k.sec").string(), "-m", file.string(),
                                  "-x", (dir / "out.sig").string(), "-t", comment};
    if (legacy) argv.push_back("-l");
    run_or_fail(argv);
    return *fs::read_file(dir / "out.sig");
  }
};

std::string replace_line(std::string text, std::size_t index, const std::string& line) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  return text.replace(start, text.find('\n', start) - start, line);
}

TEST(Minisign, VerifiesBothFormsAndRefusesWhatDoesNotMatch) {
  SigningKey key, other;
  TempDir dir;
  ASSERT_TRUE(fs::write_file_atomic(dir / "archive", "the new version"));
  auto pub = parse_minisign_key(crypto::base64_encode(key.public_file()));
  ASSERT_TRUE(pub) << pub.error();
  EXPECT_TRUE(parse_minisign_key(key.public_file()));
  EXPECT_FALSE(parse_minisign_key("not a key"));

  const auto hashed = key.sign(dir / "archive");
  const auto legacy = key.sign(dir / "archive", true);
  ASSERT_NE(hashed.find("\nRU"), std::string::npos);  // "ED": the digest is signed
  ASSERT_NE(legacy.find("\nRW"), std::string::npos);  // "Ed": the data itself
  struct Case {
    std::string what, data, signature;
    bool ok;
  } cases[] = {
      {"digest form", "the new version", hashed, true},
      {"digest form, Base64", "the new version", crypto::base64_encode(hashed), true},
      {"plain form", "the new version", legacy, true},
      {"changed data", "the new versioN", hashed, false},
      {"changed data, plain form", "the new versioN", legacy, false},
      {"changed trusted comment", "the new version", replace_line(hashed, 2, "trusted comment: other"), false},
      {"another key", "the new version", other.sign(dir / "archive"), false},
      {"not a signature", "the new version", "garbage", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_minisign(*pub, c.data, c.signature).has_value(), c.ok) << c.what;
}

TEST(UpdateVersions, NewerFollowsSemanticVersions) {
  struct Case {
    const char *candidate, *current;
    bool newer;
  } cases[] = {
      {"1.2.3", "0.2.5", true},   {"0.2.5", "0.2.5", false},       {"0.2.10", "0.2.9", true},
      {"0.2.4", "0.2.5", false},  {"0.3.0-beta.1", "0.2.5", true}, {"0.2.5-rc.1", "0.2.5", false},
      {"0.2.5", "0.2.5-rc.1", true}, {"1.0.0-rc.10", "1.0.0-rc.9", true}, {"1.0.0-rc.1", "1.0.0-1", true},
      {"1.2", "0.2.5", false},    {"01.2.3", "0.2.5", false},      {"1.2.3+build", "1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_newer(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;
}

// The service's update description and archive on 127.0.0.1.
struct UpdatePeer {
  std::mutex mutex;
  std::string description;
  std::string archive;
  // Set: the archive is answered only once it is let go, and `asked` says it was asked for.
  std::optional<std::shared_future<void>> held;
  std::atomic<bool> asked{false};
  FakeService service{[this](const testing::FakeRequest& r) -> std::optional<std::string> {
    if (r.target == "/api/desktop/update/linux/x86_64/0.2.5") {
      std::lock_guard lock(mutex);
      return FakeService::answer(200, "application/json", description);
    }
    if (r.target == "/archive.tar") {
      std::optional<std::shared_future<void>> wait;
      {
        std::lock_guard lock(mutex);
        wait = held;
      }
      asked = true;
      if (wait) wait->wait();
      std::lock_guard lock(mutex);
      return FakeService::answer(200, "application/x-tar", archive);
    }
    return FakeService::answer(404, "text/plain", "no");
  }};
  void serve(std::string bytes) {
    std::lock_guard lock(mutex);
    archive = std::move(bytes);
  }
  void offer(const std::string& version, const std::string& signature) {
    std::lock_guard lock(mutex);
    description = json::write(Json{{"version", version}, {"url", service.url() + "/archive.tar"},
                                   {"signature", crypto::base64_encode(signature)}, {"notes", ""}});
  }
};

TEST(UpdateInstall, SwapsTheFolderOnlyForAVerifiedArchive) {
  SigningKey key;
  TempDir dir;
  stdfs::create_directories(dir / "build" / "content");
  ASSERT_TRUE(fs::write_file_atomic(dir / "build" / "content" / "new.txt", "new"));
  // Signed, but without the program to start: refused before anything is swapped.
  run_or_fail({"tar", "-cf", (dir / "empty.tar").string(), "-C", (dir / "build" / "content").string(), "."});
  ASSERT_TRUE(fs::write_file_atomic(dir / "build" / "content" / "corvessa-desktop", "#!/bin/sh\n", 0755));
  run_or_fail({"tar", "-cf", (dir / "archive.tar").string(), "-C", (dir / "build" / "content").string(), "."});
  stdfs::create_directories(dir / "root" / "app");
  ASSERT_TRUE(fs::write_file_atomic(dir / "root" / "app" / "old.txt", "old"));

  UpdatePeer peer;
  peer.archive = *fs::read_file(dir / "archive.tar");
  auto http = http::HttpClient::build({});
  ASSERT_TRUE(http);
  Updater updater{{}, *parse_minisign_key(key.public_file()), *http};
  UpdateOffer offer{"1.2.3", peer.service.url() + "/archive.tar", key.sign(dir / "archive.tar"), ""};

  // A signature of other bytes: nothing beside or in the install folder changes.
  UpdateOffer forged = offer;
  ASSERT_TRUE(fs::write_file_atomic(dir / "other", "other bytes"));
  forged.signature = key.sign(dir / "other");
  auto refused = stage_update(updater, forged, dir / "root" / "app", "corvessa-desktop");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("the signature does not verify"), std::string::npos) << refused.error();
  EXPECT_EQ(pellakin::testing::names_in(dir / "root"), std::vector<std::string>{"app"});
  EXPECT_EQ(pellakin::testing::names_in(dir / "root" / "app"), std::vector<std::string>{"old.txt"});

  UpdateOffer missing = offer;
  missing.url = peer.service.url() + "/gone.tar";
  auto lost = stage_update(updater, missing, dir / "root" / "app", "corvessa-desktop");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "the download answered 404");
  EXPECT_EQ(pellakin::testing::names_in(dir / "root"), std::vector<std::string>{"app"});

  peer.serve(*fs::read_file(dir / "empty.tar"));
  UpdateOffer empty = offer;
  empty.signature = key.sign(dir / "empty.tar");
  auto without = stage_update(updater, empty, dir / "root" / "app", "corvessa-desktop");
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error(), "the update holds no corvessa-desktop to start");
  EXPECT_EQ(pellakin::testing::names_in(dir / "root"), std::vector<std::string>{"app"});
  EXPECT_EQ(pellakin::testing::names_in(dir / "root" / "app"), std::vector<std::string>{"old.txt"});
  peer.serve(*fs::read_file(dir / "archive.tar"));

  // Staged beside the install folder, which keeps the running version until it is put in place.
  auto staged = stage_update(updater, offer, dir / "root" / "app", "corvessa-desktop");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(pellakin::testing::names_in(dir / "root" / "app"), std::vector<std::string>{"old.txt"});
  auto done = put_update_in_place(dir / "root" / "app", *staged);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(pellakin::testing::names_in(dir / "root"), std::vector<std::string>{"app"});
  EXPECT_EQ(pellakin::testing::names_in(dir / "root" / "app"), (std::vector<std::string>{"corvessa-desktop", "new.txt"}));

  // What tries whose program ended left beside the install folder goes at the next try; a live
  // program's, a link (and what it names) and other names stay.
  const auto ended_pid = [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return std::to_string(pid);
  };
  const std::string ended = ended_pid(), linked = ended_pid();
  const auto root = dir / "root";
  stdfs::create_directories(dir / "elsewhere");
  ASSERT_TRUE(fs::write_file_atomic(dir / "elsewhere" / "kept.txt", "kept"));
  const std::vector<std::string> folders = {".app.new-" + ended, ".app.new-1", ".app.new-" + ended + "x",
                                            ".app2.new-" + ended};
  for (const auto& folder : folders) {
    stdfs::create_directories(root / folder);
    ASSERT_TRUE(fs::write_file_atomic(root / folder / "corvessa-desktop", "#!/bin/sh\n", 0755)) << folder;
  }
  ASSERT_TRUE(fs::write_file_atomic(root / (".app.download-" + ended), "half an archive"));
  stdfs::create_directory_symlink(dir / "elsewhere", root / (".app.new-" + linked));
  auto again = stage_update(updater, offer, root / "app", "corvessa-desktop");
  ASSERT_TRUE(again) << again.error();
  std::vector<std::string> left = {".app.new-1", ".app.new-" + ended + "x", ".app.new-" + linked,
                                   ".app.new-" + std::to_string(::getpid()), ".app2.new-" + ended, "app"};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(pellakin::testing::names_in(root), left);
  EXPECT_EQ(pellakin::testing::names_in(dir / "elsewhere"), std::vector<std::string>{"kept.txt"});
}

bool within_guard(const std::function<bool()>& done) {
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < guard) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

TEST(ScriptedUpdates, FindsAVersionNotifiesOnceAndKeepsRunningOnABadSignature) {
  SigningKey key;
  TempDir home, dir;
  ASSERT_TRUE(fs::write_file_atomic(dir / "archive.tar", "archive bytes"));
  ASSERT_TRUE(fs::write_file_atomic(dir / "key.pub", key.public_file()));
  ASSERT_TRUE(fs::write_file_atomic(dir / "other", "other bytes"));
  UpdatePeer peer;
  peer.archive = "archive bytes";
  peer.offer("1.2.3", key.sign(dir / "other"));
  const auto bin_before = pellakin::testing::names_in(testing::desktop_bin_dir());

  testing::ScriptedApp app(home.path(),
                           {"--hidden", "--update-delays", "0,3600000", "--update-pubkey", (dir / "key.pub").string()},
                           {{"CORVESSA_SERVICE_URL", peer.service.url()}});
  auto notifications = [&] { return app.request({{"op", "notifications"}})["notifications"]; };
  auto invoke = [&](const std::string& command) {
    return app.request({{"op", "invoke"}, {"window", "tray"}, {"url", "corvessa-app://localhost/index.html"},
                        {"command", command}});
  };
  ASSERT_TRUE(within_guard([&] { return notifications().size() == 1; })) << app.request({{"op", "notifications"}}) << app.started_error();
  EXPECT_EQ(notifications()[0], (Json{{"title", "Corvessa update"}, {"body", "Version 1.2.3 is ready. Open Corvessa to update."}}));
  EXPECT_EQ(json::write(invoke("update_status")["value"]), R"({"current":"0.2.5","available":"1.2.3","phase":"ready","waiting":null})");

  // The user's own check finds the same version: answered, not notified again.
  EXPECT_EQ(json::write(invoke("update_check")["value"]), R"({"outcome":"ready","version":"1.2.3"})");
  EXPECT_EQ(notifications().size(), 1u);

  EXPECT_EQ(invoke("update_install")["value"], Json(nullptr));
  ASSERT_TRUE(within_guard([&] { return invoke("update_status")["value"]["phase"] == "failed"; }));
  auto shown = notifications();
  ASSERT_EQ(shown.size(), 3u) << shown;
  EXPECT_EQ(shown[1]["body"], "Downloading version 1.2.3. The app restarts by itself.");
  EXPECT_TRUE(shown[2]["body"].get<std::string>().starts_with(
      "The update was not installed, this version keeps running: the signature does not verify"))
      << shown[2];
  EXPECT_EQ(pellakin::testing::names_in(testing::desktop_bin_dir()), bin_before);

  // Nothing newer on offer any more: the record is cleared.
  peer.offer("0.2.5", key.sign(dir / "archive.tar"));
  EXPECT_EQ(json::write(invoke("update_check")["value"]), R"({"outcome":"newest"})");
  EXPECT_EQ(invoke("update_status")["value"]["available"], nullptr);
}

// A verified install ends the program as a quit does (the tracker's run closed cleanly, not left
// for the next start to take as a crash) and then starts the new version with the same arguments;
// while a voice note is being recorded it waits, as for the agents, and the note goes on.
TEST(ScriptedUpdates, AnInstalledUpdateEndsTheProgramAsAQuitDoesAndStartsTheNewVersion) {
  testing::PrivatePulse pulse(48000, 2);
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  SigningKey key;
  TempDir home, dir, bin;
  // The running program in a folder of its own, which the install replaces: linked there, or
  // copied where another user's file may not be linked.
  stdfs::create_directories(bin / "app");
  const auto built = stdfs::path(testing::desktop_bin_dir()) / "corvessa-desktop-scripted";
  std::error_code linked, copied;
  stdfs::create_hard_link(built, bin / "app" / "corvessa-desktop-scripted", linked);
  if (linked) stdfs::copy_file(built, bin / "app" / "corvessa-desktop-scripted", copied);
  ASSERT_FALSE(copied) << copied.message();
  stdfs::create_directories(dir / "new");
  ASSERT_TRUE(fs::write_file_atomic(dir / "new" / "corvessa-desktop-scripted",
                                    "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/restarted\"\n", 0755));
  run_or_fail({"tar", "-cf", (dir / "archive.tar").string(), "-C", (dir / "new").string(), "."});
  ASSERT_TRUE(fs::write_file_atomic(dir / "key.pub", key.public_file()));
  UpdatePeer peer;
  peer.archive = *fs::read_file(dir / "archive.tar");
  peer.offer("1.2.3", key.sign(dir / "archive.tar"));
  home.write(".local/share/app.corvessa.desktop/time_settings.json", R"({"enabled":true})");
  const auto model = speech::find_speech_model("whisper-base");
  ASSERT_TRUE(model);
  for (const auto& f : model->files)
    stdfs::resize_file(home.write(".local/share/app.corvessa.desktop/models/whisper-base/" + f.name, ""), f.size);
  home.write(".local/share/app.corvessa.desktop/voice_settings.json", R"({"model":"whisper-base"})");

  std::optional<testing::ScriptedApp> app;
  const std::string speech_libs = testing::desktop_bin_dir() + "/tests/fakes/speech";
  {
    pellakin::testing::ScopedEnv program("CORVESSA_TEST_BIN_DIR", (bin / "app").string());
    app.emplace(home.path(), std::vector<std::string>{"--hidden", "--update-delays", "0,3600000", "--update-pubkey",
                                                      (dir / "key.pub").string()},
                std::vector<std::pair<std::string, std::string>>{
                    {"CORVESSA_SERVICE_URL", peer.service.url()},
                    {"PULSE_SERVER", pulse.server()},
                    {"CORVESSA_FAKE_SPEECH", Json{{"pieces", {{{"text", "hello"}}}}, {"hold", (dir / "hold").string()}}.dump()},
                    {"CORVESSA_SPEECH_LIBS", speech_libs}});
  }
  ASSERT_EQ(app->started_error(), "");
  const auto log = home / ".local/state/app.corvessa.desktop/desktop.log";
  ASSERT_TRUE(within_guard([&] { return pellakin::testing::read_file(log).find("time tracking on") != std::string::npos; }));
  auto call = [](const std::string& command) {
    return Json{{"op", "invoke"}, {"window", "tray"}, {"url", "corvessa-app://localhost/index.html"}, {"command", command}};
  };
  auto invoke = [&](const std::string& command) { return app->request(call(command)); };
  auto notified = [&](const Json& notification) {
    return within_guard([&] {
      const auto shown = app->request({{"op", "notifications"}})["notifications"];
      return std::find(shown.begin(), shown.end(), notification) != shown.end();
    });
  };
  ASSERT_TRUE(within_guard([&] { return invoke("update_status")["value"]["available"] == "1.2.3"; }));

  ASSERT_EQ(invoke("voice_toggle_note")["ok"], true);
  EXPECT_EQ(invoke("update_install")["value"], Json(nullptr));
  const Json waits = {{"title", "Corvessa update"},
                      {"body", "A voice note is being recorded. Install the update when it has ended."}};
  ASSERT_TRUE(notified(waits)) << app->request({{"op", "notifications"}});
  EXPECT_EQ(invoke("update_status")["value"]["phase"], "ready");
  EXPECT_EQ(invoke("voice_status")["value"]["phase"], "recording");
  EXPECT_FALSE(stdfs::exists(home / "restarted"));
  EXPECT_EQ(pellakin::testing::names_in(bin / "app"), std::vector<std::string>{"corvessa-desktop-scripted"});
  EXPECT_EQ(*fs::read_file(bin / "app" / "corvessa-desktop-scripted"), *fs::read_file(built));
  // Its transcription too: until it ends the note is only in memory.
  ASSERT_TRUE(fs::write_file_atomic(dir / "hold", ""));
  std::vector<int16_t> tone(48000 * 2);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(i % 200 < 100 ? 8000 : -8000);
  ASSERT_TRUE(pulse.write_frames(tone));
  // Ended only once the recorder has taken the tone in: a busy machine may read it late, and a
  // note ended before then is too short to be transcribed.
  ASSERT_TRUE(within_guard([&] { return invoke("voice_status")["value"]["seconds"].get<double>() >= 0.9; }))
      << invoke("voice_status");
  // Answered once the note is transcribed: the answers until then are the other calls'.
  ASSERT_TRUE(app->send(call("voice_toggle_note")));
  ASSERT_TRUE(within_guard([&] { return invoke("voice_status")["value"]["phase"] == "transcribing"; }))
      << app->request({{"op", "notifications"}});
  EXPECT_EQ(invoke("update_install")["value"], Json(nullptr));
  const Json transcribing = {{"title", "Corvessa update"},
                             {"body", "A voice note is being transcribed. Install the update when it has ended."}};
  ASSERT_TRUE(notified(transcribing)) << app->request({{"op", "notifications"}});
  stdfs::remove(dir / "hold");
  ASSERT_EQ(app->next_answer()["ok"], true);
  ASSERT_TRUE(within_guard([&] { return invoke("voice_status")["value"]["phase"] == "idle"; }));
  ASSERT_EQ(invoke("voice_discard")["ok"], true);

  // One started during the download: the new version is put in place, the restart waits for the
  // note's end.
  std::promise<void> let_go;
  {
    std::lock_guard lock(peer.mutex);
    peer.held = let_go.get_future().share();
  }
  EXPECT_EQ(invoke("update_install")["value"], Json(nullptr));
  ASSERT_TRUE(within_guard([&] { return peer.asked.load(); }));
  ASSERT_EQ(invoke("voice_toggle_note")["ok"], true);
  let_go.set_value();
  const Json installed = {{"title", "Corvessa update"},
                          {"body", "A voice note is being recorded. Version 1.2.3 is downloaded: Corvessa restarts "
                                   "into it once it has ended."}};
  ASSERT_TRUE(notified(installed)) << app->request({{"op", "notifications"}});
  EXPECT_EQ(invoke("voice_status")["value"]["phase"], "recording");
  // The status says what the restart waits for, and a second request joins the waiting one.
  const auto waiting = invoke("update_status")["value"];
  EXPECT_EQ(waiting["phase"], "downloading");
  EXPECT_EQ(waiting["waiting"], "voice-note");
  EXPECT_EQ(invoke("update_install")["value"], Json(nullptr));
  const Json joined = {{"title", "Corvessa update"},
                       {"body", "This update is already waiting. A voice note is being recorded. Version 1.2.3 is "
                                "downloaded: Corvessa restarts into it once it has ended."}};
  ASSERT_TRUE(notified(joined)) << app->request({{"op", "notifications"}});
  // A newer release found meanwhile leaves the offer alone: the banner names the one that installs.
  peer.offer("1.2.4", key.sign(dir / "archive.tar"));
  EXPECT_EQ(json::write(invoke("update_check")["value"]), R"({"outcome":"ready","version":"1.2.3"})");
  EXPECT_EQ(invoke("update_status")["value"]["available"], "1.2.3");
  EXPECT_FALSE(stdfs::exists(home / "restarted"));
  // The running version's files stay in place while it waits (its transcriber is the program).
  EXPECT_EQ(pellakin::testing::names_in(bin / "app"), std::vector<std::string>{"corvessa-desktop-scripted"});
  EXPECT_EQ(*fs::read_file(bin / "app" / "corvessa-desktop-scripted"), *fs::read_file(built));
  ASSERT_EQ(invoke("voice_cancel")["ok"], true);
  EXPECT_EQ(app->wait().code, 0);  // the new version's own ending
  const auto restarted = pellakin::testing::read_file(home / "restarted");
  EXPECT_NE(restarted.find("--update-pubkey\n" + (dir / "key.pub").string() + "\n"), std::string::npos) << restarted;
  const auto db = home / ".local/share/app.corvessa.desktop/time.db";
  EXPECT_EQ(testing::sqlite3_query(db, "SELECT count(*) FROM app_run WHERE clean_exit = 1 AND ended_ms IS NOT NULL"), "1");
}

// A swap that fails leaves this version running, with its engine as it was before the install
// stopped it: started again where it ran, left alone where it was switched off or had stopped.
TEST(ScriptedUpdates, AFailedSwapStartsAgainOnlyAnEngineThatRan) {
  SigningKey key;
  TempDir dir;
  stdfs::create_directories(dir / "new");
  ASSERT_TRUE(fs::write_file_atomic(dir / "new" / "corvessa-desktop-scripted", "#!/bin/sh\n", 0755));
  run_or_fail({"tar", "-cf", (dir / "archive.tar").string(), "-C", (dir / "new").string(), "."});
  ASSERT_TRUE(fs::write_file_atomic(dir / "key.pub", key.public_file()));
  const std::string archive = *fs::read_file(dir / "archive.tar");
  const std::string signature = key.sign(dir / "archive.tar");
  const auto runner = testing::source_path(__FILE__).parent_path() / "../../tests/fakes/fake_runner.sh";
  const auto built = stdfs::path(testing::desktop_bin_dir()) / "corvessa-desktop-scripted";

  struct Case {
    std::string what;
    bool credential;
    std::string plan;
    std::string starts_after, status_after;
  } cases[] = {
      {"running", true, "serve", "2\n", "Agents: on"},
      {"stopped after an error", true, "exit 2", "1\n", "Agents: stopped after an error"},
      {"switched off", false, "serve", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base;
    testing::ServiceAppRun run([&](const testing::FakeRequest& r) -> std::optional<std::string> {
      const auto path = r.target.substr(0, r.target.find('?'));
      if (path == "/api/desktop/update/linux/x86_64/0.2.5")
        return FakeService::answer(200, "application/json",
                                   json::write(Json{{"version", "1.2.3"}, {"url", base + "/archive.tar"},
                                                    {"signature", crypto::base64_encode(signature)}, {"notes", ""}}));
      if (path == "/archive.tar") return FakeService::answer(200, "application/x-tar", archive);
      if (path == "/api/v1/whoami")
        return FakeService::answer(200, "application/json", R"({"business_id":"b","user":{"id":"u"}})");
      if (path == "/api/v1/notifications")
        return FakeService::answer(200, "application/json", R"({"unread_count":0,"items":[]})");
      if (path == "/api/v1/projects") return FakeService::answer(200, "application/json", "[]");
      return FakeService::answer(404, "application/json", "{}");
    });
    if (!run.unavailable().empty()) GTEST_SKIP() << run.unavailable();
    base = run.url();
    run.store_token("api-token", R"({"token":"tok-session-9","expires_at":"2999-01-01T00:00:00Z"})");
    if (c.credential) run.store_token("runner-token", "rt-secret-1");
    const auto engine = run.data_dir() / "engine";
    stdfs::create_directories(engine);
    ASSERT_TRUE(fs::write_file_atomic(engine / "plan", c.plan));
    TempDir bin;
    stdfs::create_directories(bin / "app");
    std::error_code linked, copied;
    stdfs::create_hard_link(built, bin / "app" / "corvessa-desktop-scripted", linked);
    if (linked) stdfs::copy_file(built, bin / "app" / "corvessa-desktop-scripted", copied);
    ASSERT_FALSE(copied) << copied.message();
    {
      pellakin::testing::ScopedEnv program("CORVESSA_TEST_BIN_DIR", (bin / "app").string());
      run.start_app({"--hidden", "--engine-program", runner.string(), "--update-delays", "0,3600000", "--update-pubkey",
                     (dir / "key.pub").string()});
    }
    ASSERT_EQ(run.app->started_error(), "");
    auto invoke = [&](const std::string& command) { return run.app->request(testing::tray_call(command)); };
    auto agents_status = [&]() -> std::string {
      const Json menu = run.app->request({{"op", "menu-rows"}});
      for (const auto& row : menu["rows"])
        if (row.value("id", "") == "agents-status") return row.value("text", "");
      return "";
    };
    ASSERT_TRUE(within_guard([&] { return invoke("update_status")["value"]["available"] == "1.2.3"; }));
    if (c.credential)
      ASSERT_TRUE(within_guard([&] {
        return pellakin::testing::read_file(engine / "starts") == "1\n" &&
               agents_status() == (c.plan == "serve" ? "Agents: on" : "Agents: stopped after an error");
      })) << agents_status();
    // The old install cannot be moved aside: a folder already holds the name it would take.
    const auto aside = bin.path() / (".app.old-" + std::to_string(run.app->pid()));
    stdfs::create_directories(aside);
    ASSERT_TRUE(fs::write_file_atomic(aside / "kept", "kept"));

    EXPECT_EQ(invoke("update_install")["value"], Json(nullptr));
    ASSERT_TRUE(within_guard([&] { return invoke("update_status")["value"]["phase"] == "failed"; }));
    const auto shown = run.app->request({{"op", "notifications"}})["notifications"];
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown.back()["body"].get<std::string>().starts_with(
        "The update was not installed, this version keeps running: cannot move " + (bin / "app").string() + " aside"))
        << shown;
    EXPECT_EQ(pellakin::testing::names_in(bin / "app"), std::vector<std::string>{"corvessa-desktop-scripted"});
    EXPECT_EQ(*fs::read_file(bin / "app" / "corvessa-desktop-scripted"), *fs::read_file(built));
    // Whether an engine is started again is decided before the failure is told.
    EXPECT_TRUE(within_guard([&] {
      return pellakin::testing::read_file(engine / "starts") == c.starts_after && agents_status() == c.status_after;
    })) << agents_status() << " " << pellakin::testing::read_file(engine / "starts");
    if (c.plan == "serve" && c.credential) EXPECT_NE(pellakin::testing::read_file(engine / "stdin.2"), "");
    run.quit();
  }
}

TEST(UpdateBanner, OnlyPlainVersionCharactersReachThePage) {
  struct Case {
    std::string version, shown;
  };
  const std::vector<Case> cases = {
      {"1.2.3-beta.1+build5", "1.2.3-beta.1+build5"},
      {"1.2\"; alert(1); //", "1.2alert1"},
      {"9 9", "99"},
      {std::string(30, '1') + "." + std::string(30, '2'), std::string(30, '1') + "." + std::string(9, '2')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_banner_field(c.version), c.shown) << c.version;
  EXPECT_EQ(banner_state_literal(std::nullopt, InstallPhase::failed, "k"), "null");
  EXPECT_EQ(banner_state_literal("1.2\"x", InstallPhase::busy, "ab<c"), R"({v:"1.2x",p:"busy",k:"abc"})");
  EXPECT_EQ(banner_state_literal("1.2", InstallPhase::downloading, "k", "voice-note\""),
            R"({v:"1.2",p:"downloading",k:"k",w:"voice-note"})");
  const auto& key = update_banner_key();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(&key, &update_banner_key());
}

TEST(ScriptedUpdates, TheMainPageShowsTheWaitingVersionAndTheFailedInstall) {
  SigningKey key;
  TempDir home, dir;
  ASSERT_TRUE(fs::write_file_atomic(dir / "key.pub", key.public_file()));
  ASSERT_TRUE(fs::write_file_atomic(dir / "other", "other bytes"));
  UpdatePeer peer;
  peer.archive = "archive bytes";
  peer.offer("1.2.3", key.sign(dir / "other"));
  testing::ScriptedApp app(home.path(), {"--update-delays", "0,3600000", "--update-pubkey", (dir / "key.pub").string()},
                           {{"CORVESSA_SERVICE_URL", peer.service.url()}});
  auto scripts = [&] { return app.request({{"op", "scripts"}, {"window", "main"}})["scripts"]; };
  auto last_state = [&]() -> std::string {
    auto all = scripts();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const std::string text = it->get<std::string>();
      if (auto at = text.find("w.__cvUpdate="); at != std::string::npos)
        return text.substr(at + 13, text.find(';', at) - at - 13);
    }
    return "";
  };
  const std::string ready = "{v:\"1.2.3\",p:\"ready\",k:\"";
  ASSERT_TRUE(within_guard([&] { return last_state().starts_with(ready); })) << scripts();
  const std::string banner_key = last_state().substr(ready.size(), 32);
  EXPECT_EQ(banner_key.find_first_not_of("0123456789abcdef"), std::string::npos) << banner_key;

  // Each finished in-app page gets it again; the local failure page never does.
  const auto before = scripts().size();
  app.request({{"op", "load"}, {"window", "main"}, {"event", "finished"}});
  EXPECT_EQ(scripts().size(), before + 1);

  auto invoke = [&](const std::string& command) {
    return app.request({{"op", "invoke"}, {"window", "tray"}, {"url", "corvessa-app://localhost/index.html"},
                        {"command", command}});
  };
  EXPECT_EQ(invoke("update_install")["value"], Json(nullptr));
  ASSERT_TRUE(within_guard([&] { return last_state().find("p:\"failed\"") != std::string::npos; })) << scripts();
  EXPECT_EQ(last_state(), "{v:\"1.2.3\",p:\"failed\",k:\"" + banner_key + "\"}");
  const std::string page = scripts().back().get<std::string>();
  EXPECT_NE(page.find("Try again"), std::string::npos);
  EXPECT_NE(page.find("corvessa://update/install?k="), std::string::npos);
}

}  // namespace
}  // namespace pellakin::desktop::update
