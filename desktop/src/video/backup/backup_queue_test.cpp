#include "desktop/src/video/backup/backup_queue.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace pellakin::desktop::video {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kQueueId = "0b7c6a52-8d1e-4f3a-9c2b-5e6f7a8b9c0d";

std::optional<std::vector<Rec>> load_text(const pellakin::testing::TempDir& dir, const std::string& text,
                                          std::vector<std::string>* warnings = nullptr) {
  dir.write(".backup/queue.json", text);
  return load_backup_queue(dir / ".backup", warnings);
}

TEST(BackupQueueFile, WritesCompactWithOptionalKeysLeftOutAndReadsItBack) {
  pellakin::testing::TempDir dir;
  Rec rec;
  rec.id = kQueueId;
  rec.project = "p";
  rec.started_at = 17;
  rec.parts = {Part{1, "part-0001.mp4", 10, std::string("fileA123456"), 10}, Part{2, "part-0002.mp4", 5}};
  rec.failures = 3;
  std::vector<Rec> list{rec};
  std::vector<std::string> logged;
  save_backup_queue(dir / ".backup", list, [&](BackupLogLevel, const std::string& t) { logged.push_back(t); });
  EXPECT_TRUE(logged.empty());
  EXPECT_EQ(pellakin::testing::read_file(dir / ".backup/queue.json"),
            std::string(R"({"recs":[{"id":")") + kQueueId +
                R"(","project":"p","startedAt":17,"parts":[{"index":1,"file":"part-0001.mp4","size":10,"fileId":"fileA123456"},)"
                R"({"index":2,"file":"part-0002.mp4","size":5}],"closed":false,"finished":false,"dropped":false}]})");
  EXPECT_FALSE(stdfs::exists(dir / ".backup/queue.json.tmp"));

  rec.sha256 = "ab";
  rec.duration_ms = 9;
  save_backup_queue(dir / ".backup", {rec}, nullptr);
  auto loaded = load_backup_queue(dir / ".backup");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].sha256, "ab");
  EXPECT_EQ((*loaded)[0].duration_ms, 9u);
  EXPECT_EQ((*loaded)[0].parts[0].file_id, "fileA123456");
  EXPECT_FALSE((*loaded)[0].parts[1].file_id);
  EXPECT_EQ((*loaded)[0].failures, 0u);  // runtime members are never stored
  EXPECT_EQ((*loaded)[0].parts[0].sent_bytes, 0u);
  EXPECT_FALSE((*loaded)[0].parts[0].sha256);  // a piece from before its digest was kept

  rec.parts[0].sha256 = std::string(64, 'd');
  save_backup_queue(dir / ".backup", {rec}, nullptr);
  EXPECT_NE(pellakin::testing::read_file(dir / ".backup/queue.json")
                .find(R"("fileId":"fileA123456","sha256":")" + std::string(64, 'd') + R"("},)"),
            std::string::npos);
  loaded = load_backup_queue(dir / ".backup");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)[0].parts[0].sha256, std::string(64, 'd'));
  EXPECT_FALSE((*loaded)[0].parts[1].sha256);
}

// What a start goes on with: a record is completed by the take-up of its recording or given up,
// never kept closed without the recording's hash and length.
TEST(BackupQueueRecords, AStartKeepsOpenOnlyTheRecordsATakeUpWillComplete) {
  struct Case {
    const char* what;
    bool closed, finished, dropped, parts, hash, length;
    const char* project;
    int kept;  // -1 left out, 0 kept closed, 1 kept open
    bool notice;
  };
  const Case cases[] = {
      {"complete", false, false, false, true, true, true, "p", 0, false},
      {"cut short, to be taken up", false, false, false, true, false, false, "pending", 1, false},
      {"closed on a failed join, to be taken up", true, false, false, true, false, false, "pending", 1, false},
      {"without a hash, nothing to take up", true, false, false, true, false, false, "p", -1, true},
      {"a hash without its length", true, false, false, true, true, false, "p", -1, true},
      {"finished", true, true, false, true, true, true, "pending", -1, false},
      {"dropped", true, false, true, true, true, true, "p", -1, false},
      {"no piece", false, false, false, false, false, false, "pending", -1, false},
  };
  for (const auto& c : cases) {
    Rec rec;
    rec.id = kQueueId;
    rec.project = c.project;
    rec.closed = c.closed;
    rec.finished = c.finished;
    rec.dropped = c.dropped;
    if (c.parts) rec.parts = {Part{1, "part-0001.mp4", 3}};
    if (c.hash) rec.sha256 = std::string(64, 'a');
    if (c.length) rec.duration_ms = 5;
    std::vector<std::string> notices;
    auto kept = keep_open_records({rec}, {"pending"}, &notices);
    EXPECT_EQ(kept.size(), c.kept < 0 ? 0u : 1u) << c.what;
    if (!kept.empty()) {
      EXPECT_EQ(kept[0].closed, c.kept == 0) << c.what;
    }
    EXPECT_EQ(notices, c.notice ? std::vector<std::string>{kNoHashNotice} : std::vector<std::string>{}) << c.what;
  }
}

// A queue.json as earlier versions wrote it (optional keys left out, a null duration from an
// older writer) loads, and is written back with the same bytes.
TEST(BackupQueueFile, AStoredQueueLoadsAndIsWrittenBackTheSame) {
  pellakin::testing::TempDir dir;
  const std::string second = "1b7c6a52-8d1e-4f3a-9c2b-5e6f7a8b9c0d";
  const std::string stored =
      std::string(R"({"recs":[{"id":")") + kQueueId +
      R"(","project":"p1","startedAt":1765000000000,"parts":[{"index":1,"file":"part-0001.mp4","size":1048576,)"
      R"("fileId":"1AbC"},{"index":2,"file":"part-0002.mp4","size":512}],"closed":true,"sha256":"e3b0c442",)"
      R"("durationMs":61000,"finished":false,"dropped":false},{"id":")" + second +
      R"(","project":"p2","startedAt":5,"parts":[],"closed":false,"finished":false,"dropped":true}]})";
  auto loaded = load_text(dir, stored);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  const Rec& first = (*loaded)[0];
  EXPECT_EQ(first.project, "p1");
  EXPECT_EQ(first.started_at, 1765000000000u);
  ASSERT_EQ(first.parts.size(), 2u);
  EXPECT_EQ(first.parts[0].file_id, "1AbC");
  EXPECT_EQ(first.parts[1].size, 512u);
  EXPECT_TRUE(first.closed);
  EXPECT_EQ(first.sha256, "e3b0c442");
  EXPECT_EQ(first.duration_ms, 61000u);
  EXPECT_FALSE((*loaded)[1].duration_ms);
  EXPECT_TRUE((*loaded)[1].dropped);
  EXPECT_EQ(backup_queue_text(*loaded), stored);

  auto with_null = load_text(dir, R"({"recs":[{"id":")" + second +
                                      R"(","project":"p","startedAt":1,"parts":[],"sha256":null,"durationMs":null}]})");
  ASSERT_TRUE(with_null);
  ASSERT_EQ(with_null->size(), 1u);
  EXPECT_FALSE((*with_null)[0].duration_ms);
  EXPECT_EQ(backup_queue_text(*with_null),
            R"({"recs":[{"id":")" + second +
                R"(","project":"p","startedAt":1,"parts":[],"closed":false,"finished":false,"dropped":false}]})");
}

TEST(BackupQueueFile, ReaderRules) {
  pellakin::testing::TempDir dir;
  const std::string id = kQueueId;
  const std::string part = R"({"index":1,"file":"part-0001.mp4","size":3})";
  // Missing booleans read as false, unknown keys are skipped.
  auto plain = load_text(dir, R"({"recs":[{"id":")" + id + R"(","project":"p","startedAt":1,"extra":[1],"parts":[)" +
                                  part + "]}]}");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_FALSE((*plain)[0].closed);
  // A key given twice, a missing required key, or broken JSON: nothing loads.
  EXPECT_FALSE(load_text(dir, R"({"recs":[{"id":")" + id + R"(","id":"x","project":"p","startedAt":1,"parts":[]}]})"));
  EXPECT_FALSE(load_text(dir, R"({"recs":[{"id":")" + id + R"(","startedAt":1,"parts":[]}]})"));
  EXPECT_FALSE(load_text(dir, R"({"recs":[{"id":")" + id + R"(","project":"p","startedAt":1,"parts":[{"index":1,"file":"part-0001.mp4"}]}]})"));
  EXPECT_FALSE(load_text(dir, "{"));
  // Names that could point outside the backup folder are left out, the rest is kept.
  std::vector<std::string> warnings;
  auto unsafe = load_text(dir,
                          R"({"recs":[{"id":"../x","project":"p","startedAt":1,"parts":[)" + part + R"(]},)"
                          R"({"id":")" + id + R"(","project":"p","startedAt":1,"parts":[{"index":1,"file":"../../etc","size":3}]},)"
                          R"({"id":"1b7c6a52-8d1e-4f3a-9c2b-5e6f7a8b9c0d","project":"p","startedAt":1,"parts":[)" + part + "]}]}",
                          &warnings);
  ASSERT_TRUE(unsafe);
  ASSERT_EQ(unsafe->size(), 1u);
  EXPECT_EQ((*unsafe)[0].id, "1b7c6a52-8d1e-4f3a-9c2b-5e6f7a8b9c0d");
  EXPECT_EQ(warnings.size(), 2u);
}

TEST(BackupQueueFile, UnsavableFolderIsLoggedAndTheListKept) {
  pellakin::testing::TempDir dir;
  dir.write(".backup", "in the way");
  std::vector<Rec> list(1);
  list[0].id = kQueueId;
  std::vector<std::string> logged;
  save_backup_queue(dir / ".backup", list, [&](BackupLogLevel level, const std::string& t) {
    EXPECT_EQ(level, BackupLogLevel::warn);
    logged.push_back(t);
  });
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("recording backup: queue not saved (")) << logged[0];
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(pellakin::testing::read_file(dir / ".backup"), "in the way");
}

TEST(BackupQueueRecords, FailuresBackOffAndRefusalsEndTheBackup) {
  const std::vector<std::pair<uint32_t, uint64_t>> delays = {{1, 2000},   {2, 4000},   {6, 64000},  {8, 256000},
                                                             {9, 300000}, {40, 300000}, {0xffffffffu, 300000}};
  for (auto [failures, ms] : delays) EXPECT_EQ(backup_retry_delay_ms(failures), ms) << failures;

  std::vector<Rec> list(1);
  list[0].id = "r";
  list[0].parts = {Part{1, "a", 10, std::string("done-file-1"), 10}, Part{2, "b", 10, std::nullopt, 7}};
  list[0].failures = 0xffffffffu;
  note_backup_failure(list, "r", BackupErrorKind::retry_later, 100);
  EXPECT_EQ(list[0].failures, 0xffffffffu);  // stays at its largest value
  EXPECT_EQ(list[0].next_attempt_ms, 100u + 300000u);
  EXPECT_EQ(list[0].parts[0].sent_bytes, 10u);
  EXPECT_EQ(list[0].parts[1].sent_bytes, 0u);
  EXPECT_FALSE(list[0].dropped);

  auto file = mark_part_uploaded(list, "r", 2, "new-file-2");
  EXPECT_EQ(file, "b");
  EXPECT_EQ(list[0].failures, 0u);
  EXPECT_EQ(list[0].next_attempt_ms, 0u);
  EXPECT_EQ(list[0].parts[1].sent_bytes, 10u);
  EXPECT_FALSE(mark_part_uploaded(list, "r", 3, "x"));
  EXPECT_FALSE(mark_part_uploaded(list, "nobody", 1, "x"));

  note_backup_failure(list, "r", BackupErrorKind::ended, 100);
  EXPECT_TRUE(list[0].closed && list[0].dropped);
  EXPECT_EQ(list[0].phase, BackupPhase::unchecked);
  note_backup_failure(list, "r", BackupErrorKind::refused, 100);
  EXPECT_EQ(list[0].phase, BackupPhase::stopped);
}

}  // namespace
}  // namespace pellakin::desktop::video
