#include "desktop/src/store/state_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "base/core/random.hpp"
#include "base/fs/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/store/load_or_default.hpp"
#include "desktop/src/upload/upload_queue.hpp"

namespace pellakin::desktop {
namespace {

namespace stdfs = std::filesystem;

std::string groups_of(const DesktopSettings& s) {
  const auto& g = s.groups;
  std::string out;
  for (bool b : {g.leads, g.payments, g.tasks, g.uptime, g.inbox, g.other}) out += b ? '1' : '0';
  return out;
}

TEST(StateFiles, SettingsFileIsReadOrMovedAside) {
  struct Case {
    std::string text;
    std::string groups;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"{}", "111110", false},
      {R"({"groups":{"other":true}})", "111111", false},
      {R"({"groups":{"leads":false},"unknown":[1,{"x":null}]})", "011110", false},
      {" [ {\"tasks\": false} ]\n", "110110", false},
      {R"({"groups": null})", "111110", true},
      {"", "111110", true},
      {R"({"groups":{},"groups":{}})", "111110", true},
      {R"({} {})", "111110", true},
      {R"({"groups":{"leads":1}})", "111110", true},
      {"\xff\xfe{}", "111110", true},  // not UTF-8: kept aside too, or the next save would lose it
  };
  for (const auto& c : cases) {
    pellakin::testing::TempDir dir;
    auto path = dir / "settings.json";
    ASSERT_TRUE(fs::write_file_atomic(path, c.text));
    auto settings = load_or_default<DesktopSettings>(path, read_desktop_settings);
    EXPECT_EQ(groups_of(settings), c.groups) << c.text;
    EXPECT_EQ(stdfs::exists(dir / "settings.json.bad"), c.moved) << c.text;
    EXPECT_EQ(stdfs::exists(path), !c.moved) << c.text;
  }
}

TEST(StateFiles, TheInstallationIdIsFoundInTheBytesOfAnUnreadableFile) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"install_id":")" + id + "\",\"subject\":\"b:\xffu\"}", id},
      {"{\n  \"install_id\" :\t\"" + id + "\",\n  \"subject\": 7", id},
      {R"({"install_id":")" + id, std::nullopt},  // cut inside the value
      {R"({"install_id" "x", "install_id":"{)" + id + R"(}"})", "{" + id + "}"},  // the first one that is an id
      {R"({"install_id":"0f8fad5b"})", std::nullopt},
      {R"({"install_id":null})", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& [bytes, found] : cases) EXPECT_EQ(install_id_in(bytes), found) << bytes;
}

std::string uuid_for(int n) { return fmt::format("0f8fad5b-d9cb-469f-a165-7086772895{:02}", n); }

// Start n's state.json: a readable id beside a byte that is not UTF-8.
std::string broken_state(int n) { return R"({"install_id":")" + uuid_for(n) + "\",\"subject\":\"\xff\"}"; }

TEST(StateFiles, CopiesAsideNeverReplaceOlderOnesAndAFewAreKept) {
  pellakin::testing::TempDir dir;
  auto path = dir / "state.json";
  // What an earlier start left when it found a folder at state.json.
  stdfs::create_directories(dir / "state.json.bad" / "inner");
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(fs::write_file_atomic(path, broken_state(n)));
    auto file = load_installation_state(path);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->install_id, uuid_for(n));
  }
  EXPECT_EQ(pellakin::testing::read_file(dir / "state.json.bad"), broken_state(2));
  EXPECT_EQ(pellakin::testing::read_file(dir / "state.1.json.bad"), broken_state(1));
  EXPECT_TRUE(stdfs::is_directory(dir / "state.2.json.bad" / "inner"));
  EXPECT_NE(pellakin::testing::read_file(path).find(uuid_for(2)), std::string::npos);

  for (int n = 3; n <= 8; ++n) {
    ASSERT_TRUE(fs::write_file_atomic(path, broken_state(n)));
    ASSERT_TRUE(load_installation_state(path));
  }
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"state.1.json.bad", "state.2.json.bad", "state.3.json.bad",
                                              "state.4.json.bad", "state.json", "state.json.bad"}));
  for (int k = 0; k < kKeptAside; ++k) {
    auto name = k == 0 ? std::string("state.json.bad") : fmt::format("state.{}.json.bad", k);
    EXPECT_EQ(pellakin::testing::read_file(dir / name), broken_state(8 - k)) << name;
  }
}

TEST(StateFiles, AnIdThatIsNoUuidIsKeptAsideBeforeANewOneIsWritten) {
  pellakin::testing::TempDir dir;
  auto path = dir / "state.json";
  const std::string old = R"({"install_id":"0f8fad5b","subject":"b:u"})";
  ASSERT_TRUE(fs::write_file_atomic(path, old));
  auto file = load_installation_state(path);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->install_id.size(), 36u);
  EXPECT_EQ(file->subject, "b:u");
  EXPECT_EQ(pellakin::testing::read_file(dir / "state.json.bad"), old);
  EXPECT_NE(pellakin::testing::read_file(path).find(file->install_id), std::string::npos);
}

// A name too long for its copy aside: the move fails, and the file must then stay as it was.
TEST(StateFiles, AFileThatCannotBeMovedAsideIsNeverWrittenOver) {
  struct Case {
    std::string bytes;
    std::optional<std::string> id;  // the id this run uses, when the file holds one
  } cases[] = {
      {broken_state(1), uuid_for(1)},
      {"\xff\xfe", std::nullopt},
      {R"({"install_id":"0f8fad5b","subject":""})", std::nullopt},
  };
  for (const auto& c : cases) {
    pellakin::testing::TempDir dir;
    auto path = dir / (std::string(249, 's') + ".json");
    std::ofstream(path, std::ios::binary) << c.bytes;
    auto file = load_installation_state(path);
    ASSERT_TRUE(file) << file.error();
    if (c.id) {
      EXPECT_EQ(file->install_id, *c.id);
    }
    EXPECT_EQ(file->install_id.size(), 36u);
    EXPECT_EQ(pellakin::testing::read_file(path), c.bytes);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
  }
}

TEST(StateFiles, RecordsWriteInTheirKeyOrderAndTheReplyIsCompact) {
  EXPECT_EQ(settings_reply(DesktopSettings{}),
            R"({"groups":{"leads":true,"payments":true,"tasks":true,"uptime":true,"inbox":true,"other":false},)"
            R"("default_project_id":null})");
  pellakin::testing::TempDir dir;
  ASSERT_TRUE(save_state_file(dir / "state.json", "id", "b:u"));
  EXPECT_EQ(*fs::read_file(dir / "state.json"), "{\n  \"install_id\": \"id\",\n  \"subject\": \"b:u\"\n}");

  SyncState sync;
  auto path = dir / "sync_state.json";
  ASSERT_TRUE(fs::write_file_atomic(path, R"({"pushed":{"2026-01-02":"h"},"last_ok_ms":5,"attempts":3})"));
  sync = load_or_default<SyncState>(path, read_sync_state);
  EXPECT_EQ(json::write(sync_state_json(sync)),
            R"({"pushed":{"2026-01-02":"h"},"rejected":null,"last_ok_ms":5,"last_try_ms":null,"last_error":null,"attempts":3})");
  ASSERT_TRUE(fs::write_file_atomic(path, R"({"attempts": -1})"));
  EXPECT_EQ(load_or_default<SyncState>(path, read_sync_state).attempts, 0u);
  EXPECT_TRUE(stdfs::exists(dir / "sync_state.json.bad"));

  ASSERT_TRUE(fs::write_file_atomic(dir / "seen.json", R"({"ids":["a","b"],"last_seen":"c","more":1})"));
  EXPECT_EQ(json::write(seen_json(load_or_default<Seen>(dir / "seen.json", read_seen))),
            R"({"ids":["a","b"],"last_seen":"c"})");
}

Item queued(std::string id, Json payload, ItemKind kind = ItemKind::task) {
  Item item;
  item.id = std::move(id);
  item.kind = kind;
  item.payload = std::move(payload);
  return item;
}

TEST(UploadQueueFile, ReadsWhatItWritesAndRefusesBrokenItems) {
  std::vector<Item> items = {queued("a", Json{{"path", "/tasks"}})};
  items[0].account = "b:u";
  items[0].last_error = "e";
  items[0].status = ItemStatus::failed;
  items.push_back(queued("b", Json::object(), ItemKind::recording));
  auto text = queue_file_text(items);
  EXPECT_NE(text.find("\"id\": \"a\",\n      \"kind\": \"task\""), std::string::npos) << text;
  std::vector<Item> back;
  ASSERT_TRUE(read_queue(*json::parse(text), back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(queue_file_text(back), text);
  EXPECT_FALSE(back[1].account);  // left out, not null
  EXPECT_EQ(text.find("\"account\": null"), std::string::npos);
  EXPECT_EQ(queue_file_text({}), "{\n  \"items\": []\n}");

  const std::string good = R"("id":"x","kind":"note","payload":{},"created_at":1,"next_attempt_at":0)";
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"items":[{)" + good + R"(,"attempts":0,"status":"queued","last_error":null}]})", true},
      {R"({"items":[]})", true},
      {R"({})", false},
      {R"({"items":[{)" + good + R"(,"status":"queued"}]})", false},
      {R"({"items":[{)" + good + R"(,"attempts":0,"status":"done"}]})", false},
      {R"({"items":[{)" + good + R"(,"attempts":1.5,"status":"queued"}]})", false},
      {R"({"items":[{"id":"x","kind":"fax","payload":{},"created_at":1,"next_attempt_at":0,"attempts":0,"status":"queued"}]})", false},
      {R"({"items":[{"id":"x","kind":"note","payload":{},"created_at":-1,"next_attempt_at":0,"attempts":0,"status":"queued"}]})", false},
  };
  for (const auto& [file, ok] : cases) {
    pellakin::testing::TempDir dir;
    ASSERT_TRUE(fs::write_file_atomic(dir / "queue.json", file));
    load_or_default<std::vector<Item>>(dir / "queue.json", read_queue);
    EXPECT_EQ(stdfs::exists(dir / "queue.json"), ok) << file;
    EXPECT_EQ(stdfs::exists(dir / "queue.json.bad"), !ok) << file;
  }
}

TEST(UploadQueue, HoldsFiveHundredItemsAndTheFileFollowsEveryChange) {
  pellakin::testing::TempDir dir;
  UploadQueue queue;
  queue.file = dir / "queue.json";
  // Every push flushes the file to the device: the first 498 items are put in place directly.
  std::string first;
  for (int i = 0; i < 500; ++i) {
    Json payload{{"body", {{"title", std::to_string(i)}}}};
    if (i >= 1 && i < 499) {
      queue.items.push_back(queued(uuid_v4(), std::move(payload)));
      continue;
    }
    auto id = queue_append(queue, ItemKind::task, std::move(payload), std::nullopt);
    ASSERT_TRUE(id) << i;
    if (i == 0) first = *id;
  }
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(first[14], '4');
  const auto before = *fs::read_file(queue.file);
  const auto written = stdfs::last_write_time(queue.file);
  auto full = queue_append(queue, ItemKind::task, Json::object(), std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "The queue is full (500 items). Discard some from the tray first.");
  EXPECT_EQ(*fs::read_file(queue.file), before);
  EXPECT_EQ(stdfs::last_write_time(queue.file), written);

  // Retry keeps the last error; discard removes and rewrites, also for an unknown id.
  queue.items[0].status = ItemStatus::failed;
  queue.items[0].attempts = 4;
  queue.items[0].next_attempt_at = 99;
  queue.items[0].last_error = "no";
  queue_retry_item(queue, first);
  std::vector<Item> saved;
  ASSERT_TRUE(read_queue(*json::parse(*fs::read_file(queue.file)), saved));
  EXPECT_EQ(saved[0].status, ItemStatus::queued);
  EXPECT_EQ(saved[0].attempts, 0u);
  EXPECT_EQ(saved[0].next_attempt_at, 0u);
  EXPECT_EQ(saved[0].last_error, "no");
  queue_discard_item(queue, first, nullptr);
  queue_discard_item(queue, "unknown", nullptr);
  saved.clear();
  ASSERT_TRUE(read_queue(*json::parse(*fs::read_file(queue.file)), saved));
  EXPECT_EQ(saved.size(), 499u);
  EXPECT_EQ(saved[0].payload["body"]["title"], "1");
}

// What queue.json cannot take is not done: no item is queued, a discard or a retry keeps the
// queue as the file holds it, and the caller gets the user's words.
TEST(UploadQueue, ChangesTheFileCannotTakeAreRefusedAndTheQueueStaysAsTheFileHoldsIt) {
  pellakin::testing::TempDir dir;
  UploadQueue queue;
  queue.file = dir / "queue.json";
  auto kept = queue_append(queue, ItemKind::recording, Json{{"recording_id", "r1"}}, std::nullopt);
  ASSERT_TRUE(kept);
  queue.items[0].status = ItemStatus::failed;
  const auto before = queue_file_text(queue.items);
  std::filesystem::remove(queue.file);
  std::filesystem::create_directory(queue.file);  // a folder where the file goes: every rename fails
  auto pushed = queue_append(queue, ItemKind::task, Json{{"path", "/tasks"}}, std::nullopt);
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(pushed.error().starts_with("Could not save: ")) << pushed.error();
  EXPECT_FALSE(queue_retry_item(queue, *kept));
  bool removed = false;
  EXPECT_FALSE(queue_discard_item(queue, *kept, [&](const std::string&) { removed = true; }));
  EXPECT_EQ(queue_file_text(queue.items), before);
  EXPECT_FALSE(removed);
}

TEST(UploadQueue, DiscardOfARecordingRemovesItsFolderAfterTheFileForgetsIt) {
  pellakin::testing::TempDir dir;
  UploadQueue queue;
  queue.file = dir / "queue.json";
  auto task = queue_append(queue, ItemKind::task, Json{{"path", "/tasks"}}, std::nullopt);
  auto rec = queue_append(queue, ItemKind::recording, Json{{"recording_id", "r1"}}, "b:u");
  std::vector<std::string> removed;
  bool file_named_it = true;
  auto remove = [&](const std::string& id) {
    removed.push_back(id);
    file_named_it = fs::read_file(queue.file)->find(*rec) != std::string::npos;
  };
  queue_discard_item(queue, *task, remove);
  EXPECT_TRUE(removed.empty());
  queue_discard_item(queue, *rec, remove);
  EXPECT_EQ(removed, std::vector<std::string>{"r1"});
  EXPECT_FALSE(file_named_it);
}

TEST(UploadQueue, StatusViewSummaries) {
  UploadQueue queue;
  const std::string long_title = std::string(79, 'a') + "\u00e9" + std::string(20, 'b');
  queue.items = {queued("1", Json{{"body", {{"title", long_title}}}}),
                 queued("2", Json{{"body", {{"destination_url", "https://x.example"}, {"name", 5}}}}, ItemKind::link),
                 queued("3", Json{{"recording_id", "r"}, {"body", Json::object()}}, ItemKind::recording),
                 queued("4", Json::array()),
                 queued("5", Json{{"body", {{"title", std::string(80, 'c')}}}})};
  queue.items[3].status = ItemStatus::failed;
  queue.items[3].last_error = "gone";
  auto view = queue_status_view(queue);
  EXPECT_EQ(view["queued"], 4);
  EXPECT_EQ(view["failed"], 1);
  EXPECT_EQ(view["items"][0]["summary"], std::string(79, 'a') + "\u00e9\u2026");
  EXPECT_EQ(view["items"][1]["summary"], "https://x.example");
  EXPECT_EQ(view["items"][2]["summary"], "Voice note (audio)");
  EXPECT_EQ(view["items"][3]["summary"], "(item)");
  EXPECT_EQ(view["items"][4]["summary"], std::string(80, 'c'));
  EXPECT_EQ(json::write(view["items"][3]),
            R"j({"id":"4","kind":"task","summary":"(item)","status":"failed","attempts":0,"last_error":"gone","waiting":false})j");
}

TEST(UploadQueue, RefusesPathsThatLeaveTheServiceApi) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/tasks", true}, {"/projects/p1/notes", true}, {"/tasks/../x", false}, {"tasks", false},
      {"/tasks?x=1", false}, {"/tasks#f", false}, {"/a\\b", false}, {"/a\nb", false}, {"", false}};
  for (const auto& [path, ok] : cases) EXPECT_EQ(check_payload_path(Json{{"path", path}}).has_value(), ok) << path;
  EXPECT_TRUE(check_payload_path(Json{{"method", "POST"}}));
}

}  // namespace
}  // namespace pellakin::desktop
