// The video commands through the scripted program, called by the remote app's video page.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <map>
#include <nlohmann/json.hpp>

#include "base/core/hex.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/files.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/video/store.hpp"
#include "desktop/testing/fake_backup_service.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/media_fixtures.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/secret_service.hpp"
#include "desktop/testing/small_file_system.hpp"

namespace pellakin::desktop {
namespace {

using pellakin::testing::TempDir;
using testing::ScriptedApp;

const std::vector<std::pair<std::string, std::string>> kVideoService = {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/"}};
const char* kVideoEditor = "https://app.corvessa.com/dashboard/talk/video/x";
constexpr const char* kProject = "3f2b8c1e-4a5d-4e6f-9a7b-1c2d3e4f5a6b";

Json video_call(ScriptedApp& app, const char* command, Json args = Json::object()) {
  return app.request({{"op", "invoke"}, {"window", "main"}, {"url", kVideoEditor}, {"command", command}, {"args", args}});
}

using testing::error_of;

// What df says is free for users on the volume holding `path`.
uint64_t df_avail(const std::filesystem::path& path) {
  process::Command df("df");
  df.args({"-B1", "--output=avail", path.string()});
  auto out = process::run(std::move(df));
  if (!out || !out->status.success()) return 0;
  auto line = out->out.substr(out->out.find('\n') + 1);
  return std::stoull(line);
}

TEST(VideoCommands, StatusReportsVersionToolsSpaceAndDevice) {
  TempDir home;
  {
    ScriptedApp app(home.path(), {"--hidden"}, kVideoService);
    auto status = video_call(app, "video_status");
    ASSERT_EQ(status["ok"], true) << status.dump();
    const auto& v = status["value"];
    std::vector<std::string> keys;
    for (const auto& [k, x] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"deviceId", "ffmpeg", "freeDiskBytes", "version"}));
    EXPECT_EQ(json::write(v["ffmpeg"]), R"({"ok":true,"source":"downloaded"})");  // Debian's, in /usr/bin
    EXPECT_EQ(v["version"], "0.2.5");
    auto state = json::parse(*fs::read_file(app.data_dir() / "state.json"));
    ASSERT_TRUE(state);
    EXPECT_EQ(v["deviceId"], (*state)["install_id"]);
    // The projects root is not made yet: the free space of the nearest folder that exists.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Videos"));
    const uint64_t free_bytes = v["freeDiskBytes"].get<uint64_t>();
    const uint64_t df_bytes = df_avail(home.path());
    ASSERT_GT(df_bytes, 0u);
    // Other programs write to the same disk meanwhile: the two readings are near, not equal.
    EXPECT_LT(free_bytes > df_bytes ? free_bytes - df_bytes : df_bytes - free_bytes, uint64_t{512} << 20);
  }
  // ffprobe nowhere: not set up, although ffmpeg is there.
  TempDir tools;
  std::filesystem::create_symlink("/usr/bin/ffmpeg", tools.path() / "ffmpeg");
  ScriptedApp app(home.path(), {"--hidden", "--tool-folders", tools.path().string()}, kVideoService);
  auto status = video_call(app, "video_status");
  EXPECT_EQ(json::write(status["value"]["ffmpeg"]), R"({"ok":false,"source":"none"})") << status.dump();
}

TEST(VideoCommands, TheFrameRefusesArgumentsAndIdsBeforeAnyWork) {
  TempDir home;
  ScriptedApp app(home.path(), {"--hidden"}, kVideoService);
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"video_reveal", Json::object(),
       "invalid args `projectId` for command `video_reveal`: command video_reveal missing required key projectId"},
      {"video_reveal", {{"projectId", 5}, {"mediaId", 7}},
       "invalid args `projectId` for command `video_reveal`: invalid type: integer `5`, expected a string"},
      {"video_reveal", {{"projectId", "3F2B8C1E-4A5D-4E6F-9A7B-1C2D3E4F5A6B"}}, "invalid id"},
      {"video_reveal", {{"projectId", "3f2b8c1e-4a5d-0e6f-9a7b-1c2d3e4f5a6b"}}, "invalid id"},
      {"video_reveal", {{"projectId", kProject}, {"mediaId", ""}}, "invalid id"},
      // A null media id is no media id: the project folder, which is not there.
      {"video_reveal", {{"projectId", kProject}, {"mediaId", nullptr}}, "nothing saved for this project on this computer"},
      {"video_reveal", {{"projectId", kProject}, {"exportName", "Clip.MP4"}}, "invalid file"},
      {"video_reveal", {{"projectId", kProject}, {"exportName", "clip.mp4"}}, "that video is no longer on this computer"},
      {"video_reveal", {{"projectId", kProject}, {"exportName", ".mp4"}}, "invalid file"},
      {"video_reveal", {{"projectId", kProject}, {"exportName", "a b.mp4"}}, "invalid file"},
      {"video_reveal", {{"projectId", kProject}, {"exportName", "../x.mp4"}}, "invalid file"},
      {"video_reveal", {{"projectId", kProject}, {"exportName", std::string(117, 'a') + ".mp4"}}, "invalid file"},
      {"video_reveal", {{"projectId", kProject}, {"exportName", std::string(116, 'a') + ".mp4"}},
       "that video is no longer on this computer"},
      {"video_reveal", {{"projectId", kProject}, {"mediaId", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}},
       "This file is not on this computer"},
      {"video_proxy", {{"projectId", kProject}, {"mediaId", kProject}, {"quality", "p720"}, {"onProgress", "CH:1"}},
       "invalid channel value `CH:1`, expected a string in the form `__CHANNEL__:ID`"},
      {"video_proxy", {{"projectId", kProject}, {"mediaId", kProject}, {"quality", "p720"}, {"onProgress", 1}},
       "invalid args `onProgress` for command `video_proxy`: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(video_call(app, c.command, c.args)), c.error) << c.args.dump();
  // Every call got exactly one reply.
  EXPECT_EQ(app.request({{"op", "state"}})["replies"], static_cast<int>(cases.size()));
}

// A project's local files go, what its links point at stays, and its recordings leave the backup.
TEST(VideoCommands, DeletingProjectFilesCountsRemovesAndLetsItsBackupsGo) {
  TempDir home;
  const auto root = home.path() / "Videos/Corvessa";
  constexpr const char* kOwnRec = "11111111-2222-4333-8444-555555555555";
  constexpr const char* kOtherRec = "66666666-7777-4888-9999-000000000000";
  const std::string piece = R"({"index":1,"file":"part-0001.mp4","size":1})";
  // Started now: a closed record older than a week would leave at the worker's first pass.
  const std::string started = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch()).count());
  home.write("Videos/Corvessa/.backup/queue.json",
             std::string(R"({"recs":[{"id":")") + kOwnRec + R"(","project":")" + kProject +
                 R"(","startedAt":)" + started + R"(,"parts":[)" + piece + R"(],"sha256":")" + std::string(64, 'a') +
                 R"(","durationMs":1000},{"id":")" + kOtherRec + R"(","project":"another","startedAt":)" + started +
                 R"(,"parts":[)" + piece + R"(],"sha256":")" + std::string(64, 'b') + R"(","durationMs":1000}]})");
  home.write(std::string("Videos/Corvessa/.backup/") + kOwnRec + "/part-0001.mp4", "x");
  home.write(std::string("Videos/Corvessa/.backup/") + kOtherRec + "/part-0001.mp4", "x");
  home.write(std::string("Videos/Corvessa/") + kProject + "/media/clip.mp4", std::string(1000, 'v'));
  home.write(std::string("Videos/Corvessa/") + kProject + "/manifest.json", std::string(200, 'm'));
  std::filesystem::create_directories(root / kProject / "thumbs");
  home.write("elsewhere/big.mov", std::string(50000, 'b'));
  std::filesystem::create_symlink(home.path() / "elsewhere/big.mov", root / kProject / "media/linked.mov");

  ScriptedApp app(home.path(), {"--hidden"}, kVideoService);
  const Json args = {{"projectId", kProject}};
  EXPECT_EQ(error_of(video_call(app, "video_delete_project_files", args)),
            "Command video_delete_project_files not allowed by ACL");
  EXPECT_TRUE(std::filesystem::exists(root / kProject / "manifest.json"));
  EXPECT_EQ(error_of(app.request({{"op", "native-invoke"}, {"command", "video_delete_project_files"},
                                  {"args", {{"projectId", "3F2B8C1E-4A5D-4E6F-9A7B-1C2D3E4F5A6B"}}}})),
            "invalid id");

  auto answer = app.request({{"op", "native-invoke"}, {"command", "video_delete_project_files"}, {"args", args}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(json::write(answer["value"]), R"({"deletedBytes":1200})");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root / kProject)));
  EXPECT_EQ(pellakin::testing::read_file(home.path() / "elsewhere/big.mov").size(), 50000u);
  // The project's record is dropped (and then taken away with its folder by the worker); the
  // other project's record stays, closed at start-up, not dropped.
  auto own_gone = [&] {
    auto text = pellakin::testing::read_file(root / ".backup/queue.json");
    auto queue = json::parse(text);
    if (!queue) return false;
    bool other_kept = false;
    for (const auto& rec : (*queue)["recs"]) {
      if (rec["id"] == kOwnRec && rec["dropped"] != true) return false;
      if (rec["id"] == kOwnRec) continue;
      other_kept = rec["id"] == kOtherRec && rec["closed"] == true && rec["dropped"] == false;
    }
    return other_kept && !std::filesystem::exists(root / ".backup" / kOwnRec);
  };
  EXPECT_TRUE(pellakin::testing::eventually(own_gone)) << pellakin::testing::read_file(root / ".backup/queue.json");
  EXPECT_TRUE(std::filesystem::exists(root / ".backup" / kOtherRec / "part-0001.mp4"));

  // Nothing left: 0, and no failure.
  answer = app.request({{"op", "native-invoke"}, {"command", "video_delete_project_files"}, {"args", args}});
  EXPECT_EQ(json::write(answer["value"]), R"({"deletedBytes":0})") << answer.dump();
}

// Media the user picks join the project; a folder among them stops the run at that file.
TEST(VideoCommands, ImportCopiesHashesAndListsThePickedFiles) {
  TempDir home;
  process::Command make("/usr/bin/ffmpeg");
  make.args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1",
             "-c:v", "mpeg4", "-f", "mov", (home.path() / "clip.MOV").string()});
  make.std_in(process::Stdio::null);
  ASSERT_TRUE(process::run(std::move(make))->status.success());
  std::filesystem::create_directories(home.path() / "a folder");
  home.write("b.mp4", "not touched");
  const auto project = home.path() / "Videos/Corvessa" / kProject;

  ScriptedApp app(home.path(), {"--hidden"}, kVideoService);
  EXPECT_EQ(error_of(video_call(app, "video_import", {{"projectId", kProject}, {"mode", "Copy"}})),
            "invalid import mode");
  EXPECT_EQ(app.request({{"op", "dialogs"}})["shown"].size(), 0u);
  // Cancelled: nothing, and no folder.
  app.request({{"op", "dialogs"}, {"answer", nullptr}});
  auto answer = video_call(app, "video_import", {{"projectId", kProject}, {"mode", "copy"}});
  EXPECT_EQ(json::write(answer["value"]), "[]") << answer.dump();
  EXPECT_FALSE(std::filesystem::exists(project));

  const Json picked = {(home.path() / "clip.MOV").string(), (home.path() / "a folder").string(),
                       (home.path() / "b.mp4").string()};
  app.request({{"op", "dialogs"}, {"answer", picked}});
  EXPECT_EQ(error_of(video_call(app, "video_import", {{"projectId", kProject}, {"mode", "copy"}})),
            "file error: not a file");
  const auto shown = app.request({{"op", "dialogs"}})["shown"];
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(json::write(shown[1]), R"({"kind":"files","title":"Add videos","filter":"Video and audio",)"
                                   R"("extensions":["mp4","mov","m4v","webm","mkv","avi","mp3","m4a","wav","aac"]})");
  auto manifest = json::parse(pellakin::testing::read_file(project / "manifest.json"));
  ASSERT_TRUE(manifest);
  ASSERT_EQ((*manifest)["media"].size(), 1u) << manifest->dump();
  const auto& media = (*manifest)["media"];
  const std::string id = media.begin().key();
  const Json entry = media.begin().value();
  EXPECT_EQ(entry["name"], "clip.MOV");
  EXPECT_EQ(json::write(entry["original"]), R"({"kind":"copy","ext":"mov"})");
  process::Command sum("sha256sum");
  sum.arg((home.path() / "clip.MOV").string());
  auto summed = process::run(std::move(sum));
  ASSERT_TRUE(summed);
  EXPECT_EQ(entry["sha256"], summed->out.substr(0, 64));
  EXPECT_EQ(entry["sizeBytes"], std::filesystem::file_size(home.path() / "clip.MOV"));
  EXPECT_TRUE(std::filesystem::exists(project / "media" / (id + ".mov")));
  EXPECT_FALSE(std::filesystem::exists(project / "media" / (id + ".mov.part")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(project / "media"), std::filesystem::directory_iterator()), 1);

  // By reference, through a link: the resolved target is recorded, the link's name kept.
  std::filesystem::create_symlink(home.path() / "clip.MOV", home.path() / "link.mov");
  app.request({{"op", "dialogs"}, {"answer", {(home.path() / "link.mov").string()}}});
  answer = video_call(app, "video_import", {{"projectId", kProject}, {"mode", "reference"}});
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  ASSERT_EQ(answer["value"].size(), 1u);
  const auto& item = answer["value"][0];
  EXPECT_EQ(item["name"], "link.mov");
  EXPECT_EQ(item["sha256"], entry["sha256"]);
  EXPECT_EQ(item["width"], 64);
  EXPECT_EQ(item["hasAudio"], false);
  manifest = json::parse(pellakin::testing::read_file(project / "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(json::write((*manifest)["media"][item["mediaId"].get<std::string>()]["original"]),
            json::write(Json{{"kind", "reference"}, {"path", std::filesystem::canonical(home.path() / "clip.MOV").string()}}));
}

// A project with one media of each kind, written as the app writes its manifest.
struct MediaProjectFixture {
  std::filesystem::path root;
  void write(const video::ManifestMap& media) const {
    std::filesystem::create_directories(root / kProject);
    std::ofstream(root / kProject / "manifest.json") << video::manifest_text(media);
  }
};

std::string sized_bytes(size_t n) {
  std::string out(n, '\0');
  char* p = out.data();  // not operator[]: 50 MB of calls in a build without inlining
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>(i * 31 + 7);
  return out;
}

std::string scheme_header(const Json& answer, const std::string& name) {
  for (const auto& h : answer["headers"])
    if (h[0] == name) return h[1];
  return "(none)";
}

// The player's reads through the scheme: who may ask, from which page, and the capped ranges.
TEST(VideoCommands, MediaSchemeServesOnlyTheMainWindowsVideoPage) {
  TempDir home;
  constexpr const char* kBig = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  constexpr const char* kRef = "9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4";
  const auto root = home.path() / "Videos/Corvessa";
  const std::string big = sized_bytes(10000000);
  home.write(std::string("Videos/Corvessa/") + kProject + "/media/" + kBig + ".mp4", big);
  home.write("elsewhere/ref.wav", "RIFFsound");
  video::ManifestMap media;
  video::manifest_map_insert(media, kBig, {"big.mp4", video::CopyOriginal{"mp4"}, std::string(64, 'a'), big.size()});
  video::manifest_map_insert(media, kRef, {"ref.wav", video::ReferenceOriginal{(home.path() / "elsewhere/ref.wav").string()},
                                           std::string(64, 'b'), 9});
  MediaProjectFixture{root}.write(media);

  ScriptedApp app(home.path(), {}, kVideoService);  // with its main window
  const std::string page = "http://127.0.0.1:9/dashboard/talk/video/x";
  const std::string big_uri = fmt::format("cvmedia://{}/{}", kProject, kBig);
  auto ask = [&](const std::string& window, const std::string& url, const std::string& uri, Json headers = Json::object()) {
    return app.request({{"op", "scheme"}, {"window", window}, {"url", url}, {"uri", uri}, {"headers", headers}});
  };
  auto answer = ask("main", page, big_uri);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["status"], 206);
  EXPECT_EQ(scheme_header(answer, "Content-Range"), "bytes 0-4194303/10000000");
  EXPECT_EQ(scheme_header(answer, "Access-Control-Allow-Origin"), "http://127.0.0.1:9");
  EXPECT_EQ(answer["sha256"], crypto::sha256_hex(big.substr(0, 4194304)));
  answer = ask("main", page, big_uri, {{"Range", "bytes=10000000-"}});
  EXPECT_EQ(answer["status"], 416);
  EXPECT_EQ(scheme_header(answer, "Content-Range"), "bytes */10000000");
  EXPECT_EQ(scheme_header(answer, "Content-Length"), "0");
  answer = ask("main", page, big_uri, {{"Range", "bytes=-10000000"}});
  EXPECT_EQ(scheme_header(answer, "Content-Range"), "bytes 5805696-9999999/10000000");
  EXPECT_EQ(answer["sha256"], crypto::sha256_hex(big.substr(5805696)));
  // A Range with a byte above 126 is no range.
  answer = ask("main", page, big_uri, {{"Range", "bytes=5-6\xc3\xa9"}});
  EXPECT_EQ(scheme_header(answer, "Content-Range"), "bytes 0-4194303/10000000");
  answer = ask("main", page, big_uri, {{"Origin", "http://127.0.0.1:9"}});
  EXPECT_EQ(answer["status"], 206);

  struct Refused {
    std::string window, url, uri;
    Json headers;
    int status;
  };
  const std::string upper = fmt::format("cvmedia://{}/{}", kProject, "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  const std::vector<Refused> refused = {
      {"tray", page, big_uri, Json::object(), 403},
      {"main", "http://127.0.0.1:9/dashboard/talk/videos", big_uri, Json::object(), 403},
      {"main", "http://127.0.0.1:10/dashboard/talk/video/x", big_uri, Json::object(), 403},
      {"main", "http://localhost:1420/dashboard/talk/video/x", big_uri, Json::object(), 403},
      {"main", "cvpage://localhost/dashboard/talk/video/x", big_uri, Json::object(), 403},
      {"main", page, big_uri, {{"Origin", "https://elsewhere.example"}}, 403},
      {"main", page, upper, Json::object(), 404},
      {"main", page, big_uri + "/thumbs", Json::object(), 404},  // listed, but no strip made
      {"main", page, big_uri + "/thumbs/", Json::object(), 404},
  };
  for (const auto& r : refused) {
    answer = ask(r.window, r.url, r.uri, r.headers);
    EXPECT_EQ(answer["status"], r.status) << r.window << " " << r.url << " " << r.uri;
    EXPECT_EQ(answer["length"], 0);
  }

  // A referenced file is served only while it is the file imported.
  const std::string ref_uri = fmt::format("cvmedia://{}/{}", kProject, kRef);
  EXPECT_EQ(ask("main", page, ref_uri)["status"], 200);
  EXPECT_EQ(scheme_header(ask("main", page, ref_uri), "Content-Type"), "audio/wav");
  home.write("elsewhere/ref.wav", "RIFFsound, longer now");
  EXPECT_EQ(ask("main", page, ref_uri)["status"], 404);
}

// Sound files for the page's own memory, and whether a media is on this computer.
TEST(VideoCommands, MediaBytesAndPresence) {
  TempDir home;
  constexpr const char* kSong = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  constexpr const char* kHeavy = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  constexpr const char* kOgg = "2a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  constexpr const char* kRef = "9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4";
  constexpr const char* kMissing = "3a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const auto root = home.path() / "Videos/Corvessa";
  const auto media_dir = std::string("Videos/Corvessa/") + kProject + "/media/";
  const std::string song = sized_bytes(52428800);
  home.write(media_dir + kSong + ".mp3", song);
  home.write(media_dir + kHeavy + ".mp3", song + "x");
  home.write(media_dir + kOgg + ".ogg", "OggS");
  home.write("elsewhere/voice.m4a", "m4a bytes");
  video::ManifestMap media;
  auto copy = [](std::string name, std::string ext, uint64_t size) {
    return video::MediaEntry{std::move(name), video::CopyOriginal{std::move(ext)}, std::string(64, 'a'), size};
  };
  video::manifest_map_insert(media, kSong, copy("song.MP3", "mp3", song.size()));
  video::manifest_map_insert(media, kHeavy, copy("heavy.mp3", "mp3", song.size() + 1));
  video::manifest_map_insert(media, kOgg, copy("a.ogg", "ogg", 4));
  video::manifest_map_insert(media, kRef, {"voice.m4a", video::ReferenceOriginal{(home.path() / "elsewhere/voice.m4a").string()},
                                           std::string(64, 'b'), 9});
  MediaProjectFixture{root}.write(media);

  ScriptedApp app(home.path(), {"--hidden"}, kVideoService);
  auto bytes = [&](const char* id) { return video_call(app, "video_media_bytes", {{"projectId", kProject}, {"mediaId", id}}); };
  auto whole = bytes(kSong);
  ASSERT_EQ(whole["ok"], true) << whole.dump();
  EXPECT_EQ(whole["bytes"], song.size());
  EXPECT_EQ(whole["sha256"], crypto::sha256_hex(song));
  EXPECT_EQ(error_of(bytes(kHeavy)), "this sound file is too heavy");
  EXPECT_EQ(error_of(bytes(kOgg)), "only sound files can be sent");
  EXPECT_EQ(error_of(bytes(kMissing)), "This file is not on this computer");
  EXPECT_EQ(bytes(kRef)["bytes"], 9);
  home.write("elsewhere/voice.m4a", "m4a bytes, edited");
  EXPECT_EQ(error_of(bytes(kRef)), "This file is not on this computer");
  home.write("elsewhere/voice.m4a", "m4a bytes");

  auto present = [&](const char* id) {
    return video_call(app, "video_media_present", {{"projectId", kProject}, {"mediaId", id}})["value"];
  };
  EXPECT_EQ(present(kRef), true);
  EXPECT_EQ(present(kMissing), false);
  std::filesystem::rename(home.path() / "elsewhere/voice.m4a", home.path() / "voice.m4a");
  EXPECT_EQ(present(kRef), false);
  std::filesystem::rename(home.path() / "voice.m4a", home.path() / "elsewhere/voice.m4a");
  EXPECT_EQ(present(kRef), true);
  EXPECT_EQ(error_of(video_call(app, "video_media_present", {{"projectId", kProject}, {"mediaId", "A"}})), "invalid id");

  // Shown in the file manager: the export picked out, the project folder opened.
  const Json reveal_export = {{"projectId", kProject}, {"exportName", "clip.mp4"}, {"mediaId", kMissing}};
  EXPECT_EQ(error_of(video_call(app, "video_reveal", {{"projectId", kProject}, {"exportName", "clip.MP4"}})), "invalid file");
  EXPECT_EQ(error_of(video_call(app, "video_reveal", {{"projectId", kProject}, {"exportName", std::string(117, 'a') + ".mp4"}})),
            "invalid file");
  home.write(std::string("Videos/Corvessa/") + kProject + "/exports/clip.mp4", "mp4");
  auto shown = video_call(app, "video_reveal", reveal_export);
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  EXPECT_EQ(shown["value"], nullptr);
  shown = video_call(app, "video_reveal", {{"projectId", kProject}});
  EXPECT_EQ(shown["value"], nullptr) << shown.dump();
  EXPECT_EQ(app.request({{"op", "opened"}})["urls"],
            (Json{"show-items:" + (root / kProject / "exports/clip.mp4").string(), "open-folder:" + (root / kProject).string()}));
}

// The restore as the video page calls it: argument checks, the session, the service and the
// real ffmpeg behind one command.
TEST(VideoCommands, RestoreFromDriveAnswersTheStoredMedia) {
  TempDir home;
  // The restore wants 2 GiB free beyond the copy: known room, whatever the machine's disk holds.
  testing::SmallFileSystem room(home.path() / "home/Videos/Corvessa", testing::kRoomyFolderBytes);
  testing::SecretServiceSession keyring(home.path() / "keyring");
  if (!keyring.error().empty()) GTEST_SKIP() << keyring.error();
  process::Command make("/usr/bin/ffmpeg");
  make.args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "1",
             "-c:v", "mpeg4", (home.path() / "piece.mp4").string()});
  make.std_in(process::Stdio::null);
  ASSERT_TRUE(process::run(std::move(make))->status.success());
  const std::string piece = pellakin::testing::read_file(home.path() / "piece.mp4");
  constexpr const char* kCopy = "9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4";
  constexpr const char* kMedia = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  testing::FakeService service([&](const testing::FakeRequest& r) -> std::optional<std::string> {
    auto body = json::parse(r.body);
    if (r.target != "/api/video/recording-restore" || !body) return testing::FakeService::answer(404, "text/plain", "");
    if ((*body)["action"] == "find")
      return testing::FakeService::answer(
          200, "application/json",
          json::write(Json{{"mediaId", kCopy},
                           {"parts", {{{"index", 1}, {"size", piece.size()}, {"sha256", crypto::sha256_hex(piece)}}}},
                           {"totalBytes", piece.size()}}));
    const auto from = (*body)["from"].get<size_t>();
    return testing::FakeService::answer(200, "application/octet-stream", piece.substr(from),
                                        "x-part-from: " + std::to_string(from) + "\r\n");
  });
  const std::vector<std::pair<std::string, std::string>> env = {{"CORVESSA_SERVICE_URL", service.url() + "/"},
                                                                {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}};
  Json args = {{"projectId", kProject}, {"mediaId", kMedia}, {"sha256", std::string(64, 'A')},
               {"name", "  \u0001 "}, {"onProgress", "__CHANNEL__:7"}};
  {
    ScriptedApp app(home.path() / "home", {"--hidden"}, env);
    Json bad = args;
    bad["sha256"] = std::string(63, 'a');
    EXPECT_EQ(error_of(video_call(app, "video_restore_from_drive", bad)), "invalid hash");
    EXPECT_EQ(error_of(video_call(app, "video_restore_from_drive", args)), "Sign in to the app again, then try again.");
  }
  for (const auto& r : service.requests()) EXPECT_NE(r.target, "/api/video/recording-restore");

  const auto session = hex_lower(R"({"token":"tok-restore","expires_at":"2999-01-01T00:00:00Z"})");
  ASSERT_TRUE(keyring.secret_tool({"store", "--label=x", "service", "app.corvessa.desktop.tokens", "account", "api-token"},
                                  session)
                  .status.success());
  ScriptedApp app(home.path() / "home", {"--hidden"}, env);
  auto answer = video_call(app, "video_restore_from_drive", args);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const auto project = home.path() / "home/Videos/Corvessa" / kProject;
  const auto stored = project / "media" / (std::string(kMedia) + ".mp4");
  ASSERT_TRUE(std::filesystem::exists(stored));
  EXPECT_EQ(json::write(answer["value"]),
            fmt::format(R"({{"mediaId":"{}","sizeBytes":{},"verified":"different"}})", kMedia,
                        std::filesystem::file_size(stored)));
  EXPECT_FALSE(std::filesystem::exists(project / (std::string(".restore-") + kMedia)));
  EXPECT_NE(pellakin::testing::read_file(project / "manifest.json").find("Tutorial recording"), std::string::npos);
  bool found_lower = false;
  for (const auto& r : service.requests())
    if (r.body.find(R"("action":"find")") != std::string::npos) {
      found_lower = r.body.find(std::string(64, 'a')) != std::string::npos;
      EXPECT_NE(r.head.find("Authorization: Bearer tok-restore"), std::string::npos);
    }
  EXPECT_TRUE(found_lower);
  std::vector<std::string> stages;
  const Json events = app.request({{"op", "events"}});
  for (const auto& e : events["events"])
    if (e["channel"] == 7 && (stages.empty() || stages.back() != e["payload"]["stage"])) stages.push_back(e["payload"]["stage"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"finding", "downloading", "joining", "checking", "done"}));
  EXPECT_EQ(pellakin::testing::read_file(app.log_dir() / "desktop.log").find("/api/video/recording-restore"), std::string::npos);
}

// A Drive copy that is not the recording: a piece of wrong bytes is refused as unreadable and
// fetched again at the next restore; a copy that joins to the wrong length is answered as
// damaged, kept aside, and leaves the project's hash as it was, so a good copy later is "same".
TEST(VideoCommands, ARestoreRefetchesABadPieceAndRefusesADamagedCopy) {
  TempDir home;
  testing::SmallFileSystem room(home.path() / "home/Videos/Corvessa", testing::kRoomyFolderBytes);
  testing::SecretServiceSession keyring(home.path() / "keyring");
  if (!keyring.error().empty()) GTEST_SKIP() << keyring.error();
  auto clip = [&](const char* name, const char* seconds) {
    process::Command make("/usr/bin/ffmpeg");
    make.args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t",
               seconds, "-c:v", "mpeg4", (home.path() / name).string()});
    make.std_in(process::Stdio::null);
    EXPECT_TRUE(process::run(std::move(make))->status.success());
    return pellakin::testing::read_file(home.path() / name);
  };
  const std::string one = clip("one.mp4", "1"), two = clip("two.mp4", "1"), longer = clip("long.mp4", "5");
  constexpr const char* kCopy = "9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4";
  constexpr const char* kMedia = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  std::mutex mutex;
  std::vector<std::string> copy;  // the pieces the service hands over now
  std::vector<std::pair<size_t, size_t>> asked;  // (index, from) of every part request
  std::vector<std::string> digests;  // what the service kept of each piece, when anything
  testing::FakeService service([&](const testing::FakeRequest& r) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    auto body = json::parse(r.body);
    if (r.target != "/api/video/recording-restore" || !body) return testing::FakeService::answer(404, "text/plain", "");
    if ((*body)["action"] == "find") {
      Json reply = {{"mediaId", kCopy}, {"parts", Json::array()}};
      size_t total = 0;
      for (size_t i = 0; i < copy.size(); ++i) {
        reply["parts"].push_back({{"index", i + 1}, {"size", copy[i].size()}});
        if (i < digests.size()) reply["parts"].back()["sha256"] = digests[i];
        total += copy[i].size();
      }
      reply["totalBytes"] = total;
      return testing::FakeService::answer(200, "application/json", json::write(reply));
    }
    const auto index = (*body)["index"].get<size_t>(), from = (*body)["from"].get<size_t>();
    asked.emplace_back(index, from);
    return testing::FakeService::answer(200, "application/octet-stream", copy.at(index - 1).substr(from),
                                        "x-part-from: " + std::to_string(from) + "\r\n");
  });
  const auto session = hex_lower(R"({"token":"tok-restore","expires_at":"2999-01-01T00:00:00Z"})");
  ASSERT_TRUE(keyring.secret_tool({"store", "--label=x", "service", "app.corvessa.desktop.tokens", "account", "api-token"},
                                  session)
                  .status.success());
  ScriptedApp app(home.path() / "home", {"--hidden"},
                  {{"CORVESSA_SERVICE_URL", service.url() + "/"}, {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}});
  const auto project = home.path() / "home/Videos/Corvessa" / kProject;
  const auto restore_dir = project / (std::string(".restore-") + kMedia);
  auto restore = [&](const std::string& hash) {
    return video_call(app, "video_restore_from_drive",
                      {{"projectId", kProject}, {"mediaId", kMedia}, {"sha256", hash}, {"onProgress", "__CHANNEL__:7"}});
  };
  auto set_copy = [&](std::vector<std::string> pieces) {
    std::lock_guard lock(mutex);
    copy = std::move(pieces);
    asked.clear();
  };

  // Bytes of the right size that are no video: refused in plain words, and not kept.
  set_copy({std::string(one.size(), '\x5a'), two});
  EXPECT_EQ(error_of(restore(std::string(64, 'a'))), "The copy in your Drive could not be read.");
  EXPECT_FALSE(std::filesystem::exists(restore_dir / "part-0001.mp4"));
  EXPECT_TRUE(std::filesystem::exists(restore_dir / "part-0002.mp4"));
  set_copy({one, two});
  {
    std::lock_guard lock(mutex);
    digests = {crypto::sha256_hex(one), crypto::sha256_hex(two)};
  }
  const Json restored = restore(std::string(64, 'a'));
  ASSERT_EQ(restored["ok"], true) << restored.dump();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, (std::vector<std::pair<size_t, size_t>>{{1, 0}}));  // the good piece 2 was kept
  }
  const auto stored = project / "media" / (std::string(kMedia) + ".mp4");
  const std::string good_hash = crypto::sha256_hex(pellakin::testing::read_file(stored));
  auto recorded_hash = [&] {
    return json::parse(pellakin::testing::read_file(project / "manifest.json")).value()["media"][kMedia]["sha256"];
  };
  EXPECT_EQ(recorded_hash(), good_hash);

  // A restore into no entry keeps the length a decode of it reaches.
  EXPECT_NEAR(
      json::parse(pellakin::testing::read_file(project / "manifest.json")).value()["media"][kMedia].value("durationMs", 0.0),
      2000, 200);
  // Piece 2 of other bytes, no length known for the entry here (a project from before it was
  // kept) and no digests with the copy (an older backup): the project's file and hash stay, the
  // copy is offered beside them as what it is, also with the project's file lost.
  {
    std::lock_guard lock(mutex);
    digests.clear();
  }
  {
    Json manifest = json::parse(pellakin::testing::read_file(project / "manifest.json")).value();
    manifest["media"][kMedia].erase("durationMs");
    home.write(std::filesystem::relative(project / "manifest.json", home.path()).string(), json::write(manifest));
  }
  const std::string unchecked =
      "The copy in your Drive is not the same file as the project's, and it was backed up before its parts could be "
      "checked, so it cannot be shown to be the recording. It is kept in the project's media folder as " +
      std::string(kMedia) + ".drive-copy.mp4 for you to look at; the project's recording and its hash are unchanged.";
  set_copy({one, longer});
  EXPECT_EQ(error_of(restore(good_hash)), unchecked);
  EXPECT_TRUE(std::filesystem::exists(project / "media" / (std::string(kMedia) + ".drive-copy.mp4")));
  EXPECT_EQ(recorded_hash(), good_hash);
  EXPECT_EQ(crypto::sha256_hex(pellakin::testing::read_file(stored)), good_hash);
  std::filesystem::rename(stored, project / "kept.mp4");
  EXPECT_EQ(error_of(restore(good_hash)), unchecked);
  EXPECT_FALSE(std::filesystem::exists(stored));
  EXPECT_EQ(recorded_hash(), good_hash);
  std::filesystem::rename(project / "kept.mp4", stored);

  // With the recording's 2 s kept in its entry, the same copy joins to 6 s: damaged, kept aside,
  // nothing recorded.
  {
    Json manifest = json::parse(pellakin::testing::read_file(project / "manifest.json")).value();
    manifest["media"][kMedia]["durationMs"] = 2000;
    home.write(std::filesystem::relative(project / "manifest.json", home.path()).string(), json::write(manifest));
  }
  set_copy({one, longer});
  const Json damaged = restore(good_hash);
  EXPECT_EQ(error_of(damaged),
            "The copy in your Drive is damaged: it has 6.0 s of the recording's 2.0 s. What came back is kept in the "
            "project's media folder as " + std::string(kMedia) + ".damaged.mp4 for you to look at.");
  EXPECT_TRUE(std::filesystem::exists(project / "media" / (std::string(kMedia) + ".damaged.mp4")));
  EXPECT_EQ(recorded_hash(), good_hash);
  EXPECT_EQ(crypto::sha256_hex(pellakin::testing::read_file(stored)), good_hash);
  // A good copy later is the recording again, every piece fetched afresh.
  set_copy({one, two});
  const Json again = restore(good_hash);
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["value"]["verified"], "same");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, (std::vector<std::pair<size_t, size_t>>{{1, 0}, {2, 0}}));
  }

  // As on another computer, no entry for the recording: a good 4 s part and one of garbage that
  // claims 129.8 s around its 4 s of pictures join to a file that probes as 133.7 s and decodes
  // without a word. Its pieces match their digests, so it is taken, at the 8 s the decode
  // reaches; a good copy later, with nothing to check it by, is offered beside rather than refused
  // against a false length, and taken as the same file, at its 8 s.
  constexpr const char* kOther = "5f4e3d2c-1b0a-4c9d-8e7f-6a5b4c3d2e1f";
  const std::string four = clip("four.mp4", "4");
  const std::string claiming = testing::mp4_claiming_length(clip("claiming.mp4", "4"), 129.8);
  ASSERT_FALSE(claiming.empty());
  auto restore_other = [&](const std::string& hash) {
    return video_call(app, "video_restore_from_drive",
                      {{"projectId", kProject}, {"mediaId", kOther}, {"sha256", hash}, {"onProgress", "__CHANNEL__:7"}});
  };
  auto other_length = [&] {
    return json::parse(pellakin::testing::read_file(project / "manifest.json")).value()["media"][kOther].value(
        "durationMs", 0.0);
  };
  set_copy({four, claiming});
  {
    std::lock_guard lock(mutex);
    digests = {crypto::sha256_hex(four), crypto::sha256_hex(claiming)};
  }
  const Json taken = restore_other(std::string(64, 'b'));
  ASSERT_EQ(taken["ok"], true) << taken.dump();
  EXPECT_EQ(taken["value"]["verified"], "different");
  EXPECT_NEAR(other_length(), 8000, 300);
  set_copy({four, four});
  {
    std::lock_guard lock(mutex);
    digests.clear();
  }
  const auto other_hash =
      json::parse(pellakin::testing::read_file(project / "manifest.json")).value()["media"][kOther]["sha256"];
  EXPECT_EQ(error_of(restore_other(other_hash)),
            "The copy in your Drive is not the same file as the project's, and it was backed up before its parts could "
            "be checked, so it cannot be shown to be the recording. It is kept in the project's media folder as " +
                std::string(kOther) + ".drive-copy.mp4 for you to look at; the project's recording and its hash are "
                                      "unchanged.");
  const std::string good_join =
      crypto::sha256_hex(pellakin::testing::read_file(project / "media" / (std::string(kOther) + ".drive-copy.mp4")));
  const Json same = restore_other(good_join);
  ASSERT_EQ(same["ok"], true) << same.dump();
  EXPECT_EQ(same["value"]["verified"], "same");
  EXPECT_NEAR(other_length(), 8000, 300);
}

// A recording left in the backup queue reaches the fake Drive after a restart: checked, sent in
// resumable chunks, finished, then taken off the queue with its folder.
TEST(RecordingBackup, AQueuedRecordingReachesDriveThroughTheProgram) {
  TempDir home;
  testing::SecretServiceSession keyring(home.path() / "keyring");
  if (!keyring.error().empty()) GTEST_SKIP() << keyring.error();
  testing::FakeBackupService service;
  constexpr const char* kRec = "5d4c3b2a-1f0e-4d9c-8b7a-695847362514";
  const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
  home.write("home/Videos/Corvessa/.backup/queue.json",
             fmt::format(R"({{"recs":[{{"id":"{}","project":"{}","startedAt":{},"parts":[)"
                         R"({{"index":1,"file":"part-0001.mp4","size":1000000}},{{"index":2,"file":"part-0002.mp4","size":300000}}],)"
                         R"("closed":true,"sha256":"{}","durationMs":61000}}]}})",
                         kRec, kProject, started, std::string(64, 'c')));
  home.write(std::string("home/Videos/Corvessa/.backup/") + kRec + "/part-0001.mp4", std::string(1000000, 'x'));
  home.write(std::string("home/Videos/Corvessa/.backup/") + kRec + "/part-0002.mp4", std::string(300000, 'y'));
  const auto session = hex_lower(R"({"token":"tok-backup","expires_at":"2999-01-01T00:00:00Z"})");
  ASSERT_TRUE(keyring.secret_tool({"store", "--label=x", "service", "app.corvessa.desktop.tokens", "account", "api-token"},
                                  session)
                  .status.success());
  const std::vector<std::pair<std::string, std::string>> env = {
      {"CORVESSA_SERVICE_URL", service.url() + "/"},
      {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
      service.drive_prefix_env()};
  ScriptedApp app(home.path() / "home", {"--hidden"}, env);
  ASSERT_EQ(app.started_error(), "");
  const auto backup = home.path() / "home/Videos/Corvessa/.backup";
  ASSERT_TRUE(pellakin::testing::eventually([&] {
    return pellakin::testing::read_file(backup / "queue.json") == R"({"recs":[]})" && !std::filesystem::exists(backup / kRec);
  })) << pellakin::testing::read_file(backup / "queue.json");
  const auto log = pellakin::testing::read_file(app.log_dir() / "desktop.log");
  EXPECT_NE(log.find("recording backup: done"), std::string::npos) << log;
  EXPECT_EQ(log.find("/upload/"), std::string::npos) << log;
  EXPECT_EQ(service.ranges(), (std::vector<std::string>{"bytes 0-262143/1000000", "bytes 262144-524287/1000000",
                                              "bytes 524288-786431/1000000", "bytes 786432-999999/1000000",
                                              "bytes 0-262143/300000", "bytes 262144-299999/300000"}));
  EXPECT_EQ(service.uploaded("/upload/1"), std::string(1000000, 'x'));
  const auto finishes = service.finishes();
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0]["parts"],
            (Json{{{"index", 1}, {"fileId", "drive-1-0123456"}, {"size", 1000000},
                   {"sha256", crypto::sha256_hex(std::string(1000000, 'x'))}},
                  {{"index", 2}, {"fileId", "drive-2-0123456"}, {"size", 300000},
                   {"sha256", crypto::sha256_hex(std::string(300000, 'y'))}}}));
  EXPECT_EQ(finishes[0]["sha256"], std::string(64, 'c'));
  EXPECT_EQ(finishes[0]["durationMs"], 61000);
}

// A recording whose backup record the full disk never took (its queue entry still without the
// parts that came after the disk filled) is taken up at the next start, given a record again and
// backed up, each piece with its digest. After a restart since that backup finished, with no record
// of it left here, the digests the service kept tell a Drive copy whose second piece is changed:
// refused and kept aside, the project's hash as it was; the good copy comes back as the same file.
TEST(RecordingBackup, ARecordingKeptOnAFullDiskIsBackedUpAndOnlyItsGoodCopyComesBack) {
  TempDir home;
  const auto projects = home.path() / "home/Videos/Corvessa";
  testing::SmallFileSystem room(projects, testing::kRoomyFolderBytes);
  if (!room.unavailable().empty()) GTEST_SKIP() << room.unavailable();
  testing::SecretServiceSession keyring(home.path() / "keyring");
  if (!keyring.error().empty()) GTEST_SKIP() << keyring.error();
  const auto project = projects / kProject;
  std::filesystem::create_directories(project / "recording");
  for (const char* part : {"seg-1.mp4", "seg-2.mp4"}) {
    process::Command make("/usr/bin/ffmpeg");
    make.args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "4",
               "-c:v", "mpeg4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
               (project / "recording" / part).string()});
    make.std_in(process::Stdio::null);
    ASSERT_TRUE(process::run(std::move(make))->status.success());
  }
  constexpr const char* kLost = "5d4c3b2a-1f0e-4d9c-8b7a-695847362514";
  home.write("home/Videos/Corvessa/.backup/queue.json",
             fmt::format(R"({{"recs":[{{"id":"{}","project":"{}","startedAt":1,"parts":[]}}]}})", kLost, kProject));

  testing::FakeBackupService service;
  const auto session = hex_lower(R"({"token":"tok-backup","expires_at":"2999-01-01T00:00:00Z"})");
  ASSERT_TRUE(keyring.secret_tool({"store", "--label=x", "service", "app.corvessa.desktop.tokens", "account", "api-token"},
                                  session)
                  .status.success());
  const std::vector<std::pair<std::string, std::string>> env = {
      {"CORVESSA_SERVICE_URL", service.url() + "/"},
      {"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()},
      service.drive_prefix_env()};
  const auto queue = projects / ".backup/queue.json";
  {
    ScriptedApp app(home.path() / "home", {"--hidden"}, env);
    ASSERT_EQ(app.started_error(), "");
    ASSERT_TRUE(pellakin::testing::eventually([&] {
      return service.finishes().size() == 1 && pellakin::testing::read_file(queue) == R"({"recs":[]})";
    }, std::chrono::seconds(60))) << pellakin::testing::read_file(queue) << "\n"
                                  << pellakin::testing::read_file(app.log_dir() / "desktop.log");
    EXPECT_TRUE(app.quit().success());
  }
  EXPECT_FALSE(std::filesystem::exists(project / "recording"));
  const Json manifest = json::parse(pellakin::testing::read_file(project / "manifest.json")).value();
  ASSERT_EQ(manifest["media"].size(), 1u) << manifest.dump();
  const std::string media = manifest["media"].begin().key();
  const Json entry = manifest["media"][media];
  EXPECT_EQ(entry["name"], "Tutorial recording (cut short)");
  ASSERT_TRUE(entry.contains("durationMs")) << entry.dump();
  EXPECT_NEAR(entry["durationMs"].get<double>(), 8000, 200);
  const std::string hash = entry["sha256"];
  EXPECT_EQ(service.finishes()[0]["sha256"], hash);
  EXPECT_EQ(service.finishes()[0]["parts"].size(), 2u);

  ScriptedApp app(home.path() / "home", {"--hidden"}, env);
  auto restore = [&] {
    return video_call(app, "video_restore_from_drive",
                      {{"projectId", kProject}, {"mediaId", media}, {"sha256", hash}, {"onProgress", "__CHANNEL__:7"}});
  };
  const auto stored = project / "media" / (media + ".mp4");
  // After a restart the queue holds no record of the backup: the digests come with the copy.
  // Half of piece 2 changed, then 1 KiB inverted inside its pictures (its length and structure
  // whole), then one byte: each refused, the project's file and hash as they were.
  const std::string refused_words = "The copy in your Drive is damaged: a part of it is not what was backed up. What "
                                    "came back is kept in the project's media folder as " +
                                    media + ".damaged.mp4 for you to look at.";
  const std::vector<std::function<void(std::string&)>> damages = {
      [](std::string& bytes) {
        for (size_t i = bytes.size() / 2; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
      },
      [](std::string& bytes) {  // inside the first fragment's media data, its boxes left whole
        const size_t from = bytes.find("mdat") + 64, to = std::min(bytes.find("moof", from), from + 1024);
        for (size_t i = from; i < to && i < bytes.size(); ++i) bytes[i] = static_cast<char>(~bytes[i]);
      },
      [](std::string& bytes) { bytes[bytes.find("mdat") + 100] ^= 1; },
  };
  for (size_t d = 0; d < damages.size(); ++d) {
    service.set_tamper([&, d](size_t index, std::string bytes) {
      if (index == 2) damages[d](bytes);
      return bytes;
    });
    EXPECT_EQ(error_of(restore()), refused_words) << d;
    EXPECT_TRUE(std::filesystem::exists(project / "media" / (media + ".damaged.mp4")));
    EXPECT_EQ(json::parse(pellakin::testing::read_file(project / "manifest.json")).value()["media"][media]["sha256"],
              hash);
    EXPECT_EQ(crypto::sha256_hex(pellakin::testing::read_file(stored)), hash);
  }

  std::filesystem::remove(stored);  // the recording is gone from this computer: the copy brings it back
  service.set_tamper(nullptr);
  const Json good = restore();
  ASSERT_EQ(good["ok"], true) << good.dump();
  EXPECT_EQ(good["value"]["verified"], "same");
  EXPECT_EQ(crypto::sha256_hex(pellakin::testing::read_file(stored)), hash);
  const Json after = json::parse(pellakin::testing::read_file(project / "manifest.json")).value()["media"][media];
  EXPECT_EQ(after["sha256"], hash);
  EXPECT_NEAR(after["durationMs"].get<double>(), entry["durationMs"].get<double>(), 200);
}

}  // namespace
}  // namespace pellakin::desktop
