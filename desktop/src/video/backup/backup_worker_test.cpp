// The backup worker against a scripted service and a scripted Google resumable-upload endpoint,
// both on 127.0.0.1, with real piece files and a real queue.json.
#include "desktop/src/video/backup/backup_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/crypto/sha256.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/small_file_system.hpp"

namespace pellakin::desktop::video {
namespace {

namespace stdfs = std::filesystem;
using testing_fake = pellakin::desktop::testing::FakeService;
using pellakin::desktop::testing::FakeRequest;
using pellakin::desktop::testing::head_value;

constexpr const char* kRecId = "0b7c6a52-8d1e-4f3a-9c2b-5e6f7a8b9c0d";

std::string piece_bytes(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7) % 251);
  return bytes;
}

// What the scripted peers answer, and what they saw.
struct Script {
  std::mutex mutex;
  int check_status = 200;
  std::string check_body = R"({"on":true})";
  Json chunk_bytes = 262144;
  std::string upload_base;  // the address handed out for each piece, "/upload/<index>" appended
  bool drive_without_range = false;
  std::map<std::string, std::string> received;  // upload path -> bytes held
  std::vector<std::string> content_ranges;
  std::vector<Json> service_bodies;
  int puts = 0;
};

std::optional<std::string> scripted_route(Script& script, const FakeRequest& request) {
  std::lock_guard lock(script.mutex);
  if (request.method == "POST" && request.target == "/api/video/recording-backup") {
    auto body = json::parse(request.body);
    if (!body) return testing_fake::answer(400, "application/json", R"({"error":"bad_json"})");
    script.service_bodies.push_back(*body);
    const auto action = (*body)["action"].get<std::string>();
    if (action == "check") return testing_fake::answer(script.check_status, "application/json", script.check_body);
    if (action == "part") {
      Json reply = Json::object();
      reply["uploadUrl"] = script.upload_base + std::to_string((*body)["index"].get<uint32_t>());
      reply["chunkBytes"] = script.chunk_bytes;
      return testing_fake::answer(200, "application/json", json::write(reply));
    }
    return testing_fake::answer(200, "application/json", "{}");
  }
  if (request.method == "PUT" && request.target.starts_with("/upload/")) {
    ++script.puts;
    const auto range = head_value(request.head, "Content-Range");
    script.content_ranges.push_back(range);
    auto& held = script.received[request.target];
    const auto slash = range.find('/');
    const uint64_t total = std::stoull(range.substr(slash + 1));
    if (range.find('*') == std::string::npos) {
      const uint64_t start = std::stoull(range.substr(6));
      if (start == held.size()) held += request.body;
    }
    if (held.size() == total) {
      const std::string id = "drive-file-" + request.target.substr(8) + "-abcdef";
      return testing_fake::answer(201, "application/json", R"({"id":")" + id + R"("})");
    }
    if (script.drive_without_range || held.empty()) return testing_fake::answer(308, "text/plain", "");
    return testing_fake::answer(308, "text/plain", "", "Range: bytes=0-" + std::to_string(held.size() - 1) + "\r\n");
  }
  return testing_fake::answer(404, "text/plain", "no such route");
}

class BackupWorkerTest : public ::testing::Test {
 protected:
  BackupWorkerTest() : peers([this](const FakeRequest& r) { return scripted_route(script, r); }) {
    script.upload_base = peers.url() + "/upload/";
    state.folder = dir / ".backup";
    http::HttpClientSettings settings;
    settings.user_agent = "corvessa-desktop";
    settings.total_timeout = std::chrono::seconds(60);
    auto client = *http::HttpClient::build(settings);
    state.client = client;
    state.service_http = client;
    state.service_base = peers.url();
    state.upload_prefix = peers.url() + "/upload/";
    state.sign = [this](http::HttpRequest& request) {
      if (!signed_in) return false;
      request.headers.emplace_back("Authorization", "Bearer test-token");
      return true;
    };
    state.now_ms = [this] { return now.load(); };
    state.sleep = [this](std::chrono::milliseconds wait) { sleeps.push_back(wait.count()); };
    state.log = [this](BackupLogLevel, const std::string& text) { logged.push_back(text); };
  }

  // A record with real piece files linked under .backup/<id>.
  void add_record(std::vector<size_t> sizes, bool closed) {
    Rec rec;
    rec.id = kRecId;
    rec.project = "proj-1";
    rec.started_at = 1000;
    rec.closed = closed;
    rec.sha256 = std::string(64, 'a');
    rec.duration_ms = 4200;
    uint32_t index = 1;
    for (size_t size : sizes) {
      const std::string name = "part-000" + std::to_string(index) + ".mp4";
      contents.push_back(piece_bytes(size, static_cast<char>('a' + index)));
      dir.write(".backup/" + std::string(kRecId) + "/" + name, contents.back());
      rec.parts.push_back(Part{index++, name, size});
    }
    state.recs.push_back(std::move(rec));
  }

  // Passes until one finds nothing to do, checking after each that the file holds no null.
  BackupPassResult run_passes(int limit = 20) {
    for (int i = 0; i < limit; ++i) {
      auto pass = backup_pass(state);
      if (stdfs::exists(state.folder / "queue.json")) {
        EXPECT_EQ(pellakin::testing::read_file(state.folder / "queue.json").find("null"), std::string::npos);
      }
      if (!pass.worked) return pass;
    }
    ADD_FAILURE() << "the worker never went idle";
    return {};
  }

  std::vector<Json> service_actions(const std::string& action) {
    std::lock_guard lock(script.mutex);
    std::vector<Json> out;
    for (const auto& body : script.service_bodies)
      if (body["action"] == action) out.push_back(body);
    return out;
  }

  pellakin::testing::TempDir dir;
  Script script;
  testing_fake peers;
  BackupState state;
  std::atomic<bool> signed_in{true};
  std::atomic<uint64_t> now{5000};
  std::vector<int64_t> sleeps;
  std::vector<std::string> logged;
  std::vector<std::string> contents;
};

TEST_F(BackupWorkerTest, ClosedRecordIsUploadedInChunksFinishedAndRemoved) {
  add_record({1000000, 300000}, true);
  run_passes();

  std::lock_guard lock(script.mutex);
  EXPECT_EQ(script.content_ranges,
            (std::vector<std::string>{"bytes 0-262143/1000000", "bytes 262144-524287/1000000",
                                      "bytes 524288-786431/1000000", "bytes 786432-999999/1000000",
                                      "bytes 0-262143/300000", "bytes 262144-299999/300000"}));
  EXPECT_EQ(script.received[ "/upload/1"], contents[0]);
  EXPECT_EQ(script.received["/upload/2"], contents[1]);
  ASSERT_EQ(script.service_bodies.size(), 4u);
  const Json& part = script.service_bodies[1];
  EXPECT_EQ(part["action"], "part");
  EXPECT_EQ(part["recordingId"], kRecId);
  EXPECT_EQ(part["size"], 1000000);
  const Json& finish = script.service_bodies[3];
  EXPECT_EQ(finish["action"], "finish");
  // Each piece's digest goes with the copy, for a restore anywhere to check it by.
  EXPECT_EQ(finish["parts"], (Json{{{"index", 1}, {"fileId", "drive-file-1-abcdef"}, {"size", 1000000},
                                    {"sha256", crypto::sha256_hex(contents[0])}},
                                   {{"index", 2}, {"fileId", "drive-file-2-abcdef"}, {"size", 300000},
                                    {"sha256", crypto::sha256_hex(contents[1])}}}));
  EXPECT_EQ(finish["sha256"], std::string(64, 'a'));
  EXPECT_EQ(finish["durationMs"], 4200);
  EXPECT_TRUE(state.recs.empty());
  EXPECT_FALSE(stdfs::exists(state.folder / kRecId));
  EXPECT_EQ(pellakin::testing::read_file(state.folder / "queue.json"), R"({"recs":[]})");
  EXPECT_NE(std::find(logged.begin(), logged.end(), "recording backup: done"), logged.end());
}

TEST_F(BackupWorkerTest, OpenRecordUploadsItsPiecesButWaitsForTheEndToFinish) {
  add_record({1000}, false);
  auto idle = run_passes();
  EXPECT_EQ(idle.wait.count(), 60000);
  EXPECT_TRUE(service_actions("finish").empty());
  ASSERT_EQ(state.recs.size(), 1u);
  EXPECT_EQ(state.recs[0].parts[0].file_id, "drive-file-1-abcdef");
  EXPECT_EQ(state.recs[0].parts[0].sent_bytes, 1000u);
  EXPECT_FALSE(stdfs::exists(state.folder / kRecId / "part-0001.mp4"));  // the uploaded piece leaves the disk
  const auto saved = pellakin::testing::read_file(state.folder / "queue.json");
  EXPECT_NE(saved.find(R"("fileId":"drive-file-1-abcdef")"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("sent"), std::string::npos) << saved;

  // What went up is kept with the piece, for a restore to check what comes back against.
  EXPECT_EQ(state.recs[0].parts[0].sha256, crypto::sha256_hex(contents[0]));
  EXPECT_NE(saved.find(R"("sha256":")" + crypto::sha256_hex(contents[0]) + "\""), std::string::npos) << saved;

  state.recs[0].closed = true;
  run_passes();
  EXPECT_EQ(service_actions("finish").size(), 1u);
  EXPECT_TRUE(state.recs.empty());
}

// A record closed without the recording's hash or length (a join that failed, an older version's
// record) is let go with one line, before anything is sent for it; no finish carries a null.
TEST_F(BackupWorkerTest, ARecordClosedWithoutItsHashOrLengthIsLetGoOnceAndNeverFinished) {
  for (bool hash : {false, true}) {
    logged.clear();
    add_record({1000}, true);
    if (!hash) state.recs[0].sha256.reset();
    else state.recs[0].duration_ms.reset();
    run_passes();
    EXPECT_TRUE(state.recs.empty()) << hash;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), std::string(kNoHashNotice)), 1) << hash;
    EXPECT_FALSE(stdfs::exists(state.folder / kRecId)) << hash;
  }
  std::lock_guard lock(script.mutex);
  EXPECT_TRUE(script.service_bodies.empty());
  EXPECT_EQ(script.puts, 0);
}

// A finish the disk could not record would be sent again, as new, at the next start: while the
// queue cannot be saved, the pieces go up but the finish waits for room.
TEST_F(BackupWorkerTest, TheFinishWaitsUntilTheQueueCanBeSaved) {
  add_record({1000}, true);
  stdfs::create_directories(state.folder / "queue.json.tmp" / "in-the-way");
  auto waiting = run_passes();
  EXPECT_TRUE(service_actions("finish").empty());
  ASSERT_EQ(state.recs.size(), 1u);
  EXPECT_TRUE(state.recs[0].parts[0].file_id);
  EXPECT_EQ(waiting.wait.count(), 5000);
  stdfs::remove_all(state.folder / "queue.json.tmp");
  run_passes();
  EXPECT_EQ(service_actions("finish").size(), 1u);
  EXPECT_TRUE(state.recs.empty());
  EXPECT_EQ(pellakin::testing::read_file(state.folder / "queue.json"), R"({"recs":[]})");
}

TEST_F(BackupWorkerTest, RefusedCheckDropsTheRecordAndItsFolderWithoutAnUpload) {
  script.check_status = 401;
  script.check_body = R"({"error":"unauthorized"})";
  add_record({1000}, true);
  run_passes();
  EXPECT_TRUE(state.recs.empty());
  EXPECT_FALSE(stdfs::exists(state.folder / kRecId));
  EXPECT_EQ(script.puts, 0);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "recording backup: server said 401 unauthorized"), logged.end());
}

TEST_F(BackupWorkerTest, FailedCheckIsAskedAgainAfterTwoThenFourSeconds) {
  script.check_status = 500;
  script.check_body = "oops";
  add_record({1000}, true);
  auto idle = run_passes();
  ASSERT_EQ(state.recs.size(), 1u);
  EXPECT_EQ(state.recs[0].next_attempt_ms, 5000u + 2000u);
  EXPECT_EQ(idle.wait.count(), 2000);
  EXPECT_EQ(service_actions("check").size(), 1u);

  now = 6999;  // not yet due
  run_passes();
  EXPECT_EQ(service_actions("check").size(), 1u);
  now = 7000;
  run_passes();
  EXPECT_EQ(service_actions("check").size(), 2u);
  EXPECT_EQ(state.recs[0].next_attempt_ms, 7000u + 4000u);
  EXPECT_EQ(script.puts, 0);
}

TEST_F(BackupWorkerTest, WithoutASessionTheRecordWaitsAndIsSentOnceSignedIn) {
  signed_in = false;
  add_record({1000}, true);
  run_passes();
  ASSERT_EQ(state.recs.size(), 1u);
  EXPECT_FALSE(state.recs[0].dropped);
  EXPECT_TRUE(script.service_bodies.empty());
  EXPECT_TRUE(stdfs::exists(state.folder / kRecId / "part-0001.mp4"));

  signed_in = true;
  now = now + 2000;
  run_passes();
  EXPECT_EQ(service_actions("finish").size(), 1u);
  EXPECT_TRUE(state.recs.empty());
}

TEST_F(BackupWorkerTest, ServiceChunkSizeIsRoundedToWholeQuarterMebibytes) {
  script.chunk_bytes = 1000000;
  add_record({1000000}, true);
  run_passes();
  EXPECT_EQ(script.content_ranges, (std::vector<std::string>{"bytes 0-786431/1000000", "bytes 786432-999999/1000000"}));
}

TEST_F(BackupWorkerTest, UploadAddressOutsideThePrefixIsNeverUsed) {
  script.upload_base = "http://127.0.0.1:1/elsewhere/";
  state.upload_prefix = peers.url() + "/upload/";
  add_record({1000}, true);
  run_passes();
  EXPECT_EQ(script.puts, 0);
  ASSERT_EQ(state.recs.size(), 1u);
  EXPECT_EQ(state.recs[0].failures, 1u);
  EXPECT_FALSE(state.recs[0].parts[0].file_id);
}

TEST_F(BackupWorkerTest, AnswersThatNeverMoveTheUploadOnEndTheStepAfterFourWaits) {
  script.drive_without_range = true;
  add_record({600000}, true);
  auto idle = run_passes();
  EXPECT_EQ(sleeps, (std::vector<int64_t>{2000, 4000, 8000, 16000}));
  EXPECT_EQ(script.puts, 5);  // the first chunk and four status queries
  ASSERT_EQ(state.recs.size(), 1u);
  EXPECT_EQ(state.recs[0].failures, 1u);
  EXPECT_EQ(state.recs[0].parts[0].sent_bytes, 0u);
  EXPECT_EQ(idle.wait.count(), 2000);
}

TEST_F(BackupWorkerTest, MissingPieceFileLetsTheBackupGo) {
  add_record({1000}, true);
  stdfs::remove(state.folder / kRecId / "part-0001.mp4");
  run_passes();
  EXPECT_TRUE(state.recs.empty());
  EXPECT_EQ(script.puts, 0);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "recording backup: part 1 is gone; backup let go"), logged.end());
}

// The upload client the program makes: a chunk may take five minutes, and Google sees who asks.
TEST_F(BackupWorkerTest, TheUploadClientWaitsFiveMinutesAndNamesItself) {
  auto client = backup_upload_client();
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->settings().total_timeout, std::chrono::seconds(300));
  EXPECT_EQ((*client)->settings().connect_timeout, std::chrono::seconds(20));
  EXPECT_FALSE((*client)->settings().follow_redirects);
  state.client = client;
  add_record({1000}, true);
  run_passes();
  EXPECT_EQ(service_actions("finish").size(), 1u);
  std::vector<std::string> agents;
  for (const auto& request : peers.requests())
    if (request.method == "PUT") agents.push_back(head_value(request.head, "User-Agent"));
  EXPECT_EQ(agents, std::vector<std::string>{"corvessa-desktop"});
}

// A client that could not be made fails the step with its reason: no upload address is asked
// for, the piece stays, and the record is tried again later.
TEST_F(BackupWorkerTest, WithoutAnUploadClientTheStepFailsWithTheReason) {
  state.client = std::unexpected(std::string("HTTP client: Failed initialization"));
  add_record({1000}, true);
  auto idle = run_passes();
  EXPECT_EQ(script.puts, 0);
  EXPECT_TRUE(service_actions("part").empty());
  ASSERT_EQ(state.recs.size(), 1u);
  EXPECT_EQ(state.recs[0].failures, 1u);
  EXPECT_FALSE(state.recs[0].dropped);
  EXPECT_EQ(idle.wait.count(), 2000);
  EXPECT_TRUE(stdfs::exists(state.folder / kRecId / "part-0001.mp4"));
  EXPECT_NE(std::find(logged.begin(), logged.end(), "recording backup: cannot upload: HTTP client: Failed initialization"),
            logged.end());
}

// upload_chunk's reading of Google's answers, one scripted answer per row.
// A record added while the disk is full lives only in memory: the worker writes the list again
// once there is room, soon rather than after an idle minute.
TEST(BackupQueueOnAFullDisk, AListTheDiskCouldNotTakeIsWrittenAgainOnceThereIsRoom) {
  pellakin::testing::TempDir dir;
  testing::SmallFileSystem disk(dir.path() / "projects", 1u << 20);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  BackupState state;
  state.folder = dir.path() / "projects/.backup";
  state.now_ms = [] { return uint64_t{1000}; };
  std::vector<std::string> logged;
  state.log = [&](BackupLogLevel, const std::string& text) { logged.push_back(text); };
  const auto queue = state.folder / "queue.json";
  disk.fill();
  {
    std::lock_guard lock(state.mutex);
    Rec rec;
    rec.id = kRecId;
    rec.project = "proj-1";
    rec.started_at = 1000;
    rec.parts.push_back(Part{1, "part-0001.mp4", 10});
    rec.next_attempt_ms = 1000 + 600000;  // backing off: the passes below have nothing else to do
    state.recs.push_back(std::move(rec));
    state.save_locked();
    EXPECT_TRUE(state.unsaved);
  }
  ASSERT_FALSE(logged.empty());
  EXPECT_TRUE(logged[0].starts_with("recording backup: queue not saved (")) << logged[0];
  auto pass = backup_pass(state);
  EXPECT_FALSE(pass.worked);
  EXPECT_FALSE(stdfs::exists(queue));
  EXPECT_LE(pass.wait.count(), 5000);

  disk.make_room();
  pass = backup_pass(state);
  ASSERT_TRUE(stdfs::exists(queue));
  EXPECT_NE(pellakin::testing::read_file(queue).find(kRecId), std::string::npos);
  std::lock_guard lock(state.mutex);
  EXPECT_FALSE(state.unsaved);
}

TEST(UploadChunk, ReadsGooglesAnswers) {
  struct Row {
    std::string raw;
    UploadOutcome::Kind kind;
    uint64_t held = 0;
    std::string file_id;
  };
  auto a308 = [](const std::string& range) {
    return testing_fake::answer(308, "text/plain", "", range.empty() ? "" : "Range: " + range + "\r\n");
  };
  using K = UploadOutcome::Kind;
  const std::vector<Row> rows = {
      {a308("bytes=0-262143"), K::progress, 262144},
      {a308("BYTES=0-999999"), K::progress, 1000000},
      {a308("bytes=0-+41"), K::progress, 42},
      {a308("bytes=0-1000000"), K::retry},
      {a308("bytes=5-10"), K::retry},
      {a308("bytes=0-"), K::retry},
      {a308(""), K::progress, 0},
      {testing_fake::answer(201, "application/json", R"({"id":"abcDEF-123_x"})"), K::done, 0, "abcDEF-123_x"},
      {testing_fake::answer(200, "application/json", R"({"id":"abcdefghi"})"), K::failed},
      {testing_fake::answer(200, "application/json", R"({"id":"abc.defghijk"})"), K::failed},
      {testing_fake::answer(410, "text/plain", ""), K::gone},
      {testing_fake::answer(404, "text/plain", ""), K::gone},
      {testing_fake::answer(503, "text/plain", ""), K::retry},
      {testing_fake::answer(400, "text/plain", ""), K::failed},
  };
  std::mutex mutex;
  size_t next = 0;
  testing_fake drive([&](const FakeRequest&) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    return rows[next].raw;
  });
  BackupState state;
  state.client = *http::HttpClient::build({});
  for (size_t i = 0; i < rows.size(); ++i) {
    {
      std::lock_guard lock(mutex);
      next = i;
    }
    auto outcome = upload_chunk(state, drive.url() + "/upload/x", 1000000, std::nullopt);
    EXPECT_EQ(outcome.kind, rows[i].kind) << "row " << i;
    EXPECT_EQ(outcome.held, rows[i].held) << "row " << i;
    EXPECT_EQ(outcome.file_id, rows[i].file_id) << "row " << i;
  }
  auto requests = drive.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(head_value(requests[0].head, "Content-Range"), "bytes */1000000");
  EXPECT_EQ(head_value(requests[0].head, "Authorization"), "");
}

TEST(UploadChunk, ChunkSizeAndAddressRules) {
  const std::vector<std::pair<std::string, uint64_t>> sizes = {
      {R"({"chunkBytes":100000})", 262144},   {R"({"chunkBytes":1000000})", 786432},
      {R"({"chunkBytes":100000000})", 67108864}, {R"({})", 8388608},
      {R"({"chunkBytes":"big"})", 8388608},   {R"({"chunkBytes":1.5})", 8388608},
      {R"({"chunkBytes":-1})", 8388608},      {R"({"chunkBytes":0})", 262144},
  };
  for (const auto& [reply, want] : sizes) EXPECT_EQ(upload_chunk_bytes(*json::parse(reply)), want) << reply;
  EXPECT_TRUE(usable_upload_url("https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable",
                                kDriveUploadPrefix));
  EXPECT_FALSE(usable_upload_url("https://www.googleapis.com.evil/upload/", kDriveUploadPrefix));
  EXPECT_FALSE(usable_upload_url("https://www.googleapis.com/upload", kDriveUploadPrefix));
  EXPECT_FALSE(usable_upload_url(Json(7), kDriveUploadPrefix));
  EXPECT_EQ(kDriveUploadPrefix.size(), 34u);
}

TEST(BackupErrorKinds, FollowTheServicesAnswers) {
  using enum BackupErrorKind;
  const std::tuple<long, const char*, BackupErrorKind> cases[] = {
      {401, "", refused},           {404, "x", refused},      {409, "not_connected", refused},
      {503, "not_configured", refused}, {409, "backup_finished", ended}, {409, "drive_mismatch", ended},
      {409, "other", retry_later},  {503, "", retry_later},   {500, "not_connected", retry_later},
  };
  for (const auto& [status, reason, kind] : cases) EXPECT_EQ(backup_error_kind(status, reason), kind) << status << reason;
}

}  // namespace
}  // namespace pellakin::desktop::video
