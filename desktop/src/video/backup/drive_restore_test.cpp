// Restores against a scripted service on 127.0.0.1 that hands over real MP4 pieces made by
// Debian's ffmpeg; the join and the probe run the real programs.
#include "desktop/src/video/backup/drive_restore.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>

#include "base/crypto/sha256.hpp"
#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/files/disk_files.hpp"
#include "desktop/src/video/probe.hpp"
#include "desktop/src/video/segment_join.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/small_file_system.hpp"

namespace pellakin::desktop::video {
namespace {

namespace stdfs = std::filesystem;
using pellakin::desktop::testing::FakeRequest;
using RestoreFake = pellakin::desktop::testing::FakeService;

constexpr const char* kRestoreProject = "3f2b8c1e-4a5d-4e6f-9a7b-1c2d3e4f5a6b";
constexpr const char* kRestoreMedia = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kCopyId = "9e8d7c6b-5a49-4382-a1b0-c9d8e7f6a5b4";

void make_piece(const stdfs::path& out, int frequency) {
  process::Command ffmpeg("/usr/bin/ffmpeg");
  ffmpeg.args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f",
               "lavfi", "-i", "sine=frequency=" + std::to_string(frequency), "-t", "1", "-c:v", "mpeg4", "-c:a", "aac",
               "-shortest", out.string()});
  ffmpeg.std_in(process::Stdio::null);
  auto ran = process::run(std::move(ffmpeg));
  ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error());
}

struct RestoreScript {
  std::mutex mutex;
  std::vector<std::string> pieces;  // the bytes of piece 1, 2, ...
  int find_status = 200;
  std::string find_body;  // replaces the made-up answer when set
  int part_status = 200;
  std::string part_error;
  int from_offset = 0;     // added to the x-part-from the service states
  bool cut_first = false;  // the first answer for piece 1 stops half way
  std::vector<std::string> digests;  // what the find answer says each piece's SHA-256 is, when set
  std::vector<Json> bodies;
};

std::optional<std::string> restore_route(RestoreScript& script, const FakeRequest& request) {
  std::lock_guard lock(script.mutex);
  if (request.target != "/api/video/recording-restore") return RestoreFake::answer(404, "text/plain", "");
  auto body = json::parse(request.body);
  if (!body) return RestoreFake::answer(400, "application/json", "{}");
  script.bodies.push_back(*body);
  if ((*body)["action"] == "find") {
    if (script.find_status != 200)
      return RestoreFake::answer(script.find_status, "application/json", script.find_body);
    if (!script.find_body.empty()) return RestoreFake::answer(200, "application/json", script.find_body);
    Json reply = {{"mediaId", kCopyId}, {"parts", Json::array()}, {"totalBytes", 0}};
    uint64_t total = 0;
    for (size_t i = 0; i < script.pieces.size(); ++i) {
      reply["parts"].push_back({{"index", i + 1}, {"size", script.pieces[i].size()}});
      if (i < script.digests.size()) reply["parts"].back()["sha256"] = script.digests[i];
      total += script.pieces[i].size();
    }
    reply["totalBytes"] = total;
    return RestoreFake::answer(200, "application/json", json::write(reply));
  }
  if (script.part_status != 200)
    return RestoreFake::answer(script.part_status, "application/json", json::write(Json{{"error", script.part_error}}));
  const auto index = (*body)["index"].get<size_t>();
  const auto from = (*body)["from"].get<size_t>();
  std::string bytes = script.pieces.at(index - 1).substr(from);
  if (script.cut_first && index == 1) {
    script.cut_first = false;
    bytes.resize(bytes.size() / 2);
  }
  return RestoreFake::answer(200, "application/octet-stream", bytes,
                             "x-part-from: " + std::to_string(static_cast<int64_t>(from) + script.from_offset) + "\r\n");
}

const std::string kUncheckedWords =
    "The copy in your Drive is not the same file as the project's, and it was backed up before its parts could be "
    "checked, so it cannot be shown to be the recording. It is kept in the project's media folder as " +
    std::string(kRestoreMedia) + ".drive-copy.mp4 for you to look at; the project's recording and its hash are unchanged.";

class DriveRestoreTest : public ::testing::Test {
 protected:
  DriveRestoreTest() : service([this](const FakeRequest& r) { return restore_route(script, r); }) {
    make_piece(dir / "one.mp4", 440);
    make_piece(dir / "two.mp4", 660);
    script.pieces = {pellakin::testing::read_file(dir / "one.mp4"), pellakin::testing::read_file(dir / "two.mp4")};
    video.media_store->root = dir / "Videos";
    backup.service_base = service.url();
    backup.service_http = *http::HttpClient::build({});
    backup.sign = [this](http::HttpRequest& request) {
      if (!signed_in) return false;
      request.headers.emplace_back("Authorization", "Bearer t");
      return true;
    };
    backup.sleep = [this](std::chrono::milliseconds wait) { sleeps.push_back(wait.count()); };
    tools = {"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
  }

  Result<Json> restore(const std::string& hash, const std::string& name = "Tutorial recording") {
    RestoreJob job{kRestoreProject, kRestoreMedia, hash, name};
    return restore_recording(tools, backup, video, job, [this](const Json& m) { stages.push_back(m["stage"]); });
  }

  // The hash of the pieces joined the way the restore joins them.
  std::string expected_hash() {
    const auto list = dir / "expect" / "list.txt";
    stdfs::create_directories(list.parent_path());
    const std::vector<stdfs::path> parts{dir / "one.mp4", dir / "two.mp4"};
    std::vector<std::optional<double>> ends;
    for (const auto& part : parts) ends.push_back(picture_end(*ffprobe_json("/usr/bin/ffprobe", part)));
    std::ofstream(list) << write_concat_list(parts, ends);
    process::Command ffmpeg("/usr/bin/ffmpeg");
    ffmpeg.args(join_segments(list, dir / "expect" / "joined.mp4", 1));
    ffmpeg.std_in(process::Stdio::null);
    auto ran = process::run(std::move(ffmpeg));
    EXPECT_TRUE(ran && ran->status.success());
    return *files::sha256_file_hex(dir / "expect" / "joined.mp4");
  }

  std::vector<Json> part_requests() {
    std::lock_guard lock(script.mutex);
    std::vector<Json> out;
    for (const auto& b : script.bodies)
      if (b["action"] == "part") out.push_back(b);
    return out;
  }

  pellakin::testing::TempDir dir;
  // The restore wants 2 GiB free beyond the copy: known room, whatever the machine's disk holds.
  // Made before the fake service's thread, which a user namespace would not allow.
  testing::SmallFileSystem room{dir.path() / "Videos", testing::kRoomyFolderBytes};
  RestoreScript script;
  RestoreFake service;
  VideoState video;
  BackupState backup;
  ToolPaths tools;
  bool signed_in = true;
  std::vector<int64_t> sleeps;
  std::vector<std::string> stages;
};

// The length a backup record on this computer holds for the hash: without digests to check the
// pieces by, a copy more than a second off it is damaged, and one within it that only joins to
// other bytes cannot be shown to be the recording: offered beside, nothing recorded.
TEST_F(DriveRestoreTest, WithoutDigestsACopyOfOtherBytesReplacesNothing) {
  const std::string hash(64, 'b');
  Rec rec;
  rec.id = "r";
  rec.project = kRestoreProject;
  rec.sha256 = std::string(64, 'B');
  backup.recs.push_back(rec);
  EXPECT_EQ(recorded_copy(backup, hash).duration_ms, std::nullopt);  // a record without a length
  struct Case {
    uint64_t recorded_ms;
    bool damaged;
  };
  for (const Case c : {Case{9000, true}, Case{2600, false}}) {
    backup.recs[0].duration_ms = c.recorded_ms;
    RestoreJob job{kRestoreProject, kRestoreMedia, hash, "Tutorial recording", recorded_copy(backup, hash)};
    auto reply = restore_recording(tools, backup, video, job, {});
    const auto media = video.media_store->root / kRestoreProject / "media";
    ASSERT_FALSE(reply) << c.recorded_ms;
    if (c.damaged) {
      EXPECT_TRUE(reply.error().starts_with("The copy in your Drive is damaged: it has 2.")) << reply.error();
      EXPECT_NE(reply.error().find(" s of the recording's 9.0 s."), std::string::npos) << reply.error();
      EXPECT_TRUE(stdfs::exists(media / (std::string(kRestoreMedia) + ".damaged.mp4")));
      EXPECT_FALSE(stdfs::exists(media / (std::string(kRestoreMedia) + ".mp4")));
      EXPECT_FALSE(stdfs::exists(video.media_store->root / kRestoreProject / (std::string(".restore-") + kRestoreMedia)));
    } else {
      EXPECT_EQ(reply.error(), kUncheckedWords);
      EXPECT_TRUE(stdfs::exists(media / (std::string(kRestoreMedia) + ".drive-copy.mp4")));
      EXPECT_FALSE(find_media_entry(*video.media_store, kRestoreProject, kRestoreMedia));
    }
  }
}

TEST_F(DriveRestoreTest, PiecesComeBackJoinedCheckedAndStored) {
  script.cut_first = true;  // the first piece stops half way and is resumed from its length
  std::string hash = expected_hash();
  for (auto& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto reply = restore(hash, "My clip");
  ASSERT_TRUE(reply) << reply.error();
  const auto stored = video.media_store->root / kRestoreProject / "media" / (std::string(kRestoreMedia) + ".mp4");
  ASSERT_TRUE(stdfs::exists(stored));
  EXPECT_EQ(json::write(*reply), fmt::format(R"({{"mediaId":"{}","sizeBytes":{},"verified":"same"}})", kRestoreMedia,
                                             stdfs::file_size(stored)));
  EXPECT_FALSE(stdfs::exists(video.media_store->root / kRestoreProject / (std::string(".restore-") + kRestoreMedia)));
  auto probe = ffprobe_json("/usr/bin/ffprobe", stored);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(count_audio_streams(*probe), 1u);
  const auto manifest = pellakin::testing::read_file(video.media_store->root / kRestoreProject / "manifest.json");
  EXPECT_NE(manifest.find("My clip"), std::string::npos) << manifest;

  std::vector<std::string> order;
  for (const auto& s : stages)
    if (order.empty() || order.back() != s) order.push_back(s);
  EXPECT_EQ(order, (std::vector<std::string>{"finding", "downloading", "joining", "checking", "done"}));
  std::lock_guard lock(script.mutex);
  std::string lower = hash;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower, hash);
  EXPECT_EQ(script.bodies[0], (Json{{"action", "find"}, {"hash", lower}}));
  ASSERT_EQ(script.bodies.size(), 4u);
  EXPECT_EQ(script.bodies[1]["from"], 0);
  EXPECT_EQ(script.bodies[2]["index"], 1);
  EXPECT_EQ(script.bodies[2]["from"], script.pieces[0].size() / 2);
  EXPECT_EQ(script.bodies[2]["mediaId"], kCopyId);
  EXPECT_EQ(script.bodies[3]["index"], 2);
  EXPECT_EQ(sleeps, (std::vector<int64_t>{2000}));
}

// Pieces of the right size that are no video are all dropped at one try, so the next restore
// fetches each of them again rather than one a try.
TEST_F(DriveRestoreTest, EveryPieceThatIsNoVideoIsFetchedAgainAtTheNextRestore) {
  const auto good = script.pieces;
  script.pieces = {std::string(good[0].size(), '\x5a'), std::string(good[1].size(), '\x5a')};
  auto reply = restore(std::string(64, 'a'));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "The copy in your Drive could not be read.");
  const auto folder = video.media_store->root / kRestoreProject / (std::string(".restore-") + kRestoreMedia);
  EXPECT_FALSE(stdfs::exists(folder / "part-0001.mp4"));
  EXPECT_FALSE(stdfs::exists(folder / "part-0002.mp4"));

  script.pieces = good;
  const auto before = part_requests().size();
  reply = restore(expected_hash());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["verified"], "same");
  const auto asked = part_requests();
  ASSERT_EQ(asked.size(), before + 2);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(asked[before + i]["index"], i + 1);
    EXPECT_EQ(asked[before + i]["from"], 0);
  }
}

TEST_F(DriveRestoreTest, AWrongOffsetWritesNothingAndEndsAfterFiveRetries) {
  script.from_offset = 1;
  auto reply = restore(std::string(64, 'a'));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Your Drive could not be reached. Try again later.");
  EXPECT_EQ(sleeps, (std::vector<int64_t>{2000, 4000, 8000, 16000, 32000}));
  EXPECT_EQ(part_requests().size(), 6u);
  const auto folder = video.media_store->root / kRestoreProject / (std::string(".restore-") + kRestoreMedia);
  EXPECT_TRUE(stdfs::is_directory(folder));  // kept for a later try
  EXPECT_FALSE(stdfs::exists(folder / "part-0001.mp4"));
}

TEST_F(DriveRestoreTest, ServiceRefusalsAndUnreadableCopies) {
  {
    signed_in = false;
    auto reply = restore(std::string(64, 'a'));
    EXPECT_EQ(reply.error(), "Sign in to the app again, then try again.");
    std::lock_guard lock(script.mutex);
    EXPECT_TRUE(script.bodies.empty());
    signed_in = true;
  }
  script.find_status = 409;
  script.find_body = R"({"error":"not_connected"})";
  EXPECT_EQ(restore(std::string(64, 'a')).error(), "Google Drive is not connected.");
  script.find_body = R"({"code":"plan_invalid"})";
  EXPECT_EQ(restore(std::string(64, 'a')).error(), "The copy in your Drive is not complete.");
  EXPECT_TRUE(sleeps.empty());
  script.find_status = 200;
  const uint64_t total = script.pieces[0].size() + script.pieces[1].size();
  script.find_body = fmt::format(R"({{"mediaId":"{}","parts":[{{"index":1,"size":{}}},{{"index":2,"size":{}}}],"totalBytes":{}}})",
                                 kCopyId, script.pieces[0].size(), script.pieces[1].size(), total + 1);
  EXPECT_EQ(restore(std::string(64, 'a')).error(), "The copy in your Drive could not be read.");
  script.find_body.clear();
  script.part_status = 409;
  script.part_error = "not_connected";
  EXPECT_EQ(restore(std::string(64, 'a')).error(), "Google Drive is not connected.");
}

// The piece with 1 KiB inverted in the middle of its media data: its length and structure stay.
std::string damaged_inside(std::string piece) {
  const auto mdat = piece.find("mdat");
  const size_t middle = mdat + (piece.size() - mdat) / 2;
  for (size_t i = middle; i < middle + 1024 && i < piece.size(); ++i) piece[i] = static_cast<char>(~piece[i]);
  return piece;
}

// A copy is shown whole before it replaces anything: a piece damaged inside its pictures, or by
// one byte, keeps the copy's length, so it is told piece by piece, by the digests the service kept
// with the copy (also on a computer with no record of the backup, or after a restart) or those
// of this computer's record; with neither it is only offered beside. The project's file and hash
// stay in every case.
TEST_F(DriveRestoreTest, ACopyDamagedInsideItsPicturesReplacesNothing) {
  const auto good = script.pieces;
  const std::string hash = expected_hash();
  auto first = restore(hash);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["verified"], "same");
  const auto media = video.media_store->root / kRestoreProject / "media";
  const auto stored = media / (std::string(kRestoreMedia) + ".mp4");
  auto entry = [&] { return find_media_entry(*video.media_store, kRestoreProject, kRestoreMedia).value(); };
  // A verified file keeps its length, so its next restore can be judged by it.
  ASSERT_TRUE(entry().duration_ms);
  EXPECT_NEAR(static_cast<double>(*entry().duration_ms), 2000.0, 200.0);
  const std::string kept_bytes = pellakin::testing::read_file(stored);

  std::string one_byte = good[1];
  one_byte[one_byte.size() / 2] = static_cast<char>(one_byte[one_byte.size() / 2] ^ 1);
  const std::vector<std::string> good_digests = {crypto::sha256_hex(good[0]), crypto::sha256_hex(good[1])};
  const std::string damaged = "The copy in your Drive is damaged: a part of it is not what was backed up. What came "
                              "back is kept in the project's media folder as " +
                              std::string(kRestoreMedia) + ".damaged.mp4 for you to look at.";
  enum class Digests { none, this_computer, service };
  const struct {
    const char* what;
    std::string piece;
    Digests digests;
    std::string words;
  } cases[] = {
      {"inside its pictures, no digests", damaged_inside(good[1]), Digests::none, kUncheckedWords},
      {"inside its pictures, this computer's", damaged_inside(good[1]), Digests::this_computer, damaged},
      {"inside its pictures, the service's", damaged_inside(good[1]), Digests::service, damaged},
      {"one byte, the service's", one_byte, Digests::service, damaged},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.piece.size(), good[1].size()) << c.what;
    script.pieces = {good[0], c.piece};
    script.digests = c.digests == Digests::service ? good_digests : std::vector<std::string>{};
    RestoreJob job{kRestoreProject, kRestoreMedia, hash, "Tutorial recording"};
    if (c.digests == Digests::this_computer) job.recorded.piece_sha256 = {{1, good_digests[0]}, {2, good_digests[1]}};
    auto reply = restore_recording(tools, backup, video, job, {});
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error(), c.words) << c.what;
    EXPECT_EQ(pellakin::testing::read_file(stored), kept_bytes) << c.what;
    EXPECT_EQ(entry().sha256, hash) << c.what;
  }
  script.digests.clear();

  // Pieces that are what was uploaded are the recording, whatever bytes another ffmpeg joins; but
  // a good file in place is never replaced by another file.
  script.pieces = good;
  RestoreJob job{kRestoreProject, kRestoreMedia, std::string(64, 'b'), "Tutorial recording"};
  job.recorded.piece_sha256 = {{1, crypto::sha256_hex(good[0])}, {2, crypto::sha256_hex(good[1])}};
  auto beside = restore_recording(tools, backup, video, job, {});
  ASSERT_FALSE(beside);
  EXPECT_EQ(beside.error(), "The copy in your Drive is not the same file as the project's. The project's own file is "
                            "kept; the copy is in the project's media folder as " +
                                std::string(kRestoreMedia) + ".drive-copy.mp4 for you to look at.");
  EXPECT_EQ(pellakin::testing::read_file(stored), kept_bytes);
  std::filesystem::remove(stored);
  auto whole = restore_recording(tools, backup, video, job, {});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ((*whole)["verified"], "different");
  // The same by the digests the service kept, with no record here.
  std::filesystem::remove(stored);
  script.digests = good_digests;
  RestoreJob elsewhere{kRestoreProject, kRestoreMedia, std::string(64, 'b'), "Tutorial recording"};
  auto from_service = restore_recording(tools, backup, video, elsewhere, {});
  ASSERT_TRUE(from_service) << from_service.error();
  EXPECT_EQ((*from_service)["verified"], "different");
}

// An entry from before the length was kept, its file lost: a copy that is not the project's by
// its hash cannot be judged, and is offered as what it is, beside the entry.
TEST_F(DriveRestoreTest, ACopyForAnEntryWithNoFileIsOfferedAsWhatItIs) {
  stdfs::create_directories(video.media_store->root / kRestoreProject);
  MediaEntry old{"Tutorial recording", CopyOriginal{"mp4"}, std::string(64, 'c'), 1234, std::nullopt};
  ASSERT_TRUE(add_media_entry(*video.media_store, kRestoreProject, kRestoreMedia, old));
  auto reply = restore(std::string(64, 'c'));
  ASSERT_FALSE(reply);
  const auto media = video.media_store->root / kRestoreProject / "media";
  EXPECT_EQ(reply.error(), kUncheckedWords);
  EXPECT_TRUE(stdfs::exists(media / (std::string(kRestoreMedia) + ".drive-copy.mp4")));
  EXPECT_FALSE(stdfs::exists(media / (std::string(kRestoreMedia) + ".mp4")));
  EXPECT_EQ(find_media_entry(*video.media_store, kRestoreProject, kRestoreMedia)->sha256, std::string(64, 'c'));
}

TEST(DriveRestoreRules, FindAnswersNamesAndHashes) {
  const std::string id = kCopyId;
  const std::vector<std::pair<std::string, bool>> finds = {
      {R"({"mediaId":")" + id + R"(","parts":[{"index":1,"size":5},{"index":3,"size":2}],"totalBytes":7})", true},
      {R"({"mediaId":")" + id + R"(","parts":[],"totalBytes":0})", false},
      {R"({"mediaId":")" + id + R"(","parts":[{"index":0,"size":5}],"totalBytes":5})", false},
      {R"({"mediaId":")" + id + R"(","parts":[{"index":1,"size":0}],"totalBytes":0})", false},
      {R"({"mediaId":")" + id + R"(","parts":[{"index":2,"size":1},{"index":2,"size":1}],"totalBytes":2})", false},
      {R"({"mediaId":")" + id + R"(","parts":[{"index":1,"size":1.0}],"totalBytes":1})", false},
      {R"({"mediaId":"9E8D7C6B-5A49-4382-A1B0-C9D8E7F6A5B4","parts":[{"index":1,"size":1}],"totalBytes":1})", false},
      {R"({"mediaId":")" + id + R"(","parts":[{"index":1,"size":1,"sha256":")" + std::string(64, 'A') +
           R"("},{"index":2,"size":1,"sha256":null}],"totalBytes":2})",
       true},
      {R"({"mediaId":")" + id + R"(","parts":[{"index":1,"size":1,"sha256":")" + std::string(63, 'a') +
           R"("}],"totalBytes":1})",
       false},
      {R"({"mediaId":")" + id + R"(","parts":[{"index":1,"size":1,"sha256":7}],"totalBytes":1})", false},
  };
  for (const auto& [text, ok] : finds) EXPECT_EQ(read_restore_find(*json::parse(text), nullptr).has_value(), ok) << text;
  Json many = {{"mediaId", id}, {"parts", Json::array()}, {"totalBytes", 2001}};
  for (int i = 1; i <= 2001; ++i) many["parts"].push_back({{"index", i}, {"size", 1}});
  EXPECT_FALSE(read_restore_find(many, nullptr));

  EXPECT_EQ(clean_recording_name(std::string("  \u0001 ")), "Tutorial recording");
  EXPECT_EQ(clean_recording_name(std::nullopt), "Tutorial recording");
  EXPECT_EQ(clean_recording_name(std::string(" a\u0007b\u0085c ")), " abc ");
  EXPECT_EQ(clean_recording_name(std::string(300, 'x')), std::string(200, 'x'));
  EXPECT_TRUE(is_sha256_text(std::string(32, 'A') + std::string(32, 'f')));
  EXPECT_FALSE(is_sha256_text(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_text(std::string(65, 'a')));
  EXPECT_FALSE(is_sha256_text(std::string(63, 'a') + "g"));
  EXPECT_EQ(json::write(restore_progress("downloading", 3, 2)), R"({"stage":"downloading","fraction":1.0})");
  EXPECT_EQ(json::write(restore_progress("finding", 0, 0)), R"({"stage":"finding","fraction":0.0})");
}

TEST(DriveRestoreRules, OneRestorePerProjectAndMediaAtATime) {
  auto video = std::make_shared<VideoState>();
  {
    auto first = RestoreClaim::take(video, "p/m");
    ASSERT_TRUE(first);
    EXPECT_FALSE(RestoreClaim::take(video, "p/m"));
    EXPECT_TRUE(RestoreClaim::take(video, "q/m"));  // the same media in another project runs beside it
    auto moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(RestoreClaim::take(video, "p/m"));  // the moved claim still holds
  }
  EXPECT_TRUE(RestoreClaim::take(video, "p/m"));
}

TEST(SegmentJoin, ListQuotesAndRecipesFollowTheAudioCount) {
  EXPECT_EQ(write_concat_list({"/a/it's.mp4", "/b/c.mp4"}), "file '/a/it'\\''s.mp4'\nfile '/b/c.mp4'\n");
  const auto none = join_segments("/l.txt", "/o.mp4", 0);
  EXPECT_EQ(none, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0",
                                            "-i", "/l.txt", "-map", "0:v:0", "-c:v", "copy", "-an", "-movflags",
                                            "+faststart", "/o.mp4"}));
  const auto two = join_segments("/l.txt", "/o.mp4", 2);
  EXPECT_EQ(two[10], "-filter_complex");
  EXPECT_NE(two[11].find("amix=inputs=2:duration=longest:normalize=0[a]"), std::string::npos) << two[11];
  EXPECT_EQ(count_audio_streams(*json::parse(R"({"streams":[{"codec_type":"video"},{"codec_type":"audio"},{"codec_type":"audio"}]})")),
            2u);
  EXPECT_EQ(write_concat_list({"/a.mp4", "/b.mp4"}, {2.6, std::nullopt}), "file '/a.mp4'\noutpoint 2.600000\nfile '/b.mp4'\n");
  const auto end_of = [](const char* probe) { return picture_end(*json::parse(probe)); };
  EXPECT_EQ(end_of(R"({"streams":[{"codec_type":"audio","duration":"2.7"},{"codec_type":"video","duration":"2.5"}]})"), 2.5);
  EXPECT_EQ(end_of(R"({"streams":[{"codec_type":"video","duration":"N/A"}]})"), std::nullopt);
  EXPECT_EQ(end_of(R"({"streams":[{"codec_type":"video"}]})"), std::nullopt);
  EXPECT_EQ(end_of(R"({"streams":[{"codec_type":"audio","duration":"1"}]})"), std::nullopt);
}

// Recorded parts as the sound server leaves them: each part's two sound tracks run 0.3 s past its
// second of pictures, and the first track holds only 80 % of its time in samples, with gaps. The
// joined file still runs as long as its pictures, without a gap between them.
TEST(SegmentJoin, TheJoinedRecordingRunsAsLongAsItsPictures) {
  pellakin::testing::TempDir dir;
  std::vector<stdfs::path> parts;
  std::vector<std::optional<double>> ends;
  for (const char* name : {"seg-1.mp4", "seg-2.mp4"}) {
    const auto part = dir.path() / name;
    process::Command ffmpeg("/usr/bin/ffmpeg");
    ffmpeg.args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=30", "-f",
                 "lavfi", "-i", "sine=f=440:r=48000", "-f", "lavfi", "-i", "sine=f=660:r=48000", "-filter_complex",
                 "[0:v]trim=end_frame=30[v];[1:a]atrim=0:1.04,asetpts=PTS*1.25[s];[2:a]atrim=0:1.3[m]", "-map", "[v]",
                 "-map", "[s]", "-map", "[m]", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                 part.string()});
    ffmpeg.std_in(process::Stdio::null);
    auto made = process::run(std::move(ffmpeg));
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
    auto probe = ffprobe_json("/usr/bin/ffprobe", part);
    ASSERT_TRUE(probe) << probe.error();
    ASSERT_EQ(count_audio_streams(*probe), 2u);
    ends.push_back(picture_end(*probe));
    ASSERT_TRUE(ends.back()) << json::write(*probe);
    EXPECT_NEAR(*ends.back(), 1.0, 0.001);
    parts.push_back(part);
  }
  const auto list = dir.path() / "list.txt";
  std::ofstream(list) << write_concat_list(parts, ends);
  const auto joined = dir.path() / "joined.mp4";
  process::Command ffmpeg("/usr/bin/ffmpeg");
  ffmpeg.args(join_segments(list, joined, 2));
  ffmpeg.std_in(process::Stdio::null);
  auto ran = process::run(std::move(ffmpeg));
  ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error());
  auto probe = ffprobe_json("/usr/bin/ffprobe", joined);
  ASSERT_TRUE(probe) << probe.error();
  ASSERT_TRUE(picture_end(*probe));
  EXPECT_NEAR(*picture_end(*probe), 2.0, 0.001) << json::write(*probe);  // no gap between the parts' pictures
  EXPECT_NEAR(parse_probe(*probe).duration_seconds, 2.0, 0.05) << json::write(*probe);
}

}  // namespace
}  // namespace pellakin::desktop::video
