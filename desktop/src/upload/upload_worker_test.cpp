// The upload worker against a scripted service on 127.0.0.1: what it sends, in which order,
// how it backs off on the worker's own clock and when it gives an item up.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <nlohmann/json.hpp>

#include "base/core/random.hpp"
#include "base/crypto/base64.hpp"
#include "base/fs/files.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/commands/account.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/app/concern_hosts.hpp"
#include "desktop/src/upload/upload_worker.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/memory_keychain.hpp"
#include "desktop/testing/stub_shell.hpp"

namespace pellakin::desktop {
namespace {

using testing::FakeRequest;
using testing::FakeService;
using pellakin::testing::eventually;

// A shell whose main thread is the posting thread, one job at a time; it keeps events,
// notifications and a clipboard.
class UploadTestShell final : public testing::StubShell {
 public:
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::pair<std::string, std::string>> shown;
  std::optional<std::string> clip;

  void post_main(std::function<void()> job) override {
    std::lock_guard lock(main_mutex_);
    job();
  }
  bool has_window(const std::string& label) override { return label == "tray" || label == "capture"; }
  void emit_to_window(const std::string& label, const std::string& name, const Json&) override {
    std::lock_guard lock(mutex);
    events.push_back(label + ":" + name);
  }
  Status notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex);
    shown.emplace_back(title, body);
    return {};
  }
  std::optional<std::string> clipboard_text() override {
    std::lock_guard lock(mutex);
    return clip;
  }
  void set_clipboard_text(const std::string& text) override {
    std::lock_guard lock(mutex);
    clip = text;
  }

 private:
  std::recursive_mutex main_mutex_;
};

std::string upload_json_answer(int status, const std::string& body, const std::string& headers = "") {
  return FakeService::answer(status, "application/json", body, headers);
}

// Answers by method and path; a path's list of answers is used in order, the last one repeated.
struct UploadServiceScript {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, size_t> used;

  void set(const std::string& key, std::vector<std::string> raw) {
    std::lock_guard lock(mutex);
    answers[key] = std::move(raw);
    used[key] = 0;
  }
  std::optional<std::string> route(const FakeRequest& r) {
    std::lock_guard lock(mutex);
    auto key = r.method + " " + r.target;
    if (r.target.find("/chunks/") != std::string::npos) key = r.method + " chunks";
    auto it = answers.find(key);
    if (it == answers.end() || it->second.empty()) return upload_json_answer(404, R"({"error":{"code":"nope","message":"no route"}})");
    auto& n = used[key];
    const auto& raw = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return raw;
  }
};

struct UploadWorkerFixture : ::testing::Test {
  pellakin::testing::TempDir dir;
  UploadServiceScript script;
  FakeService service{[this](const FakeRequest& r) { return script.route(r); }};
  UploadTestShell shell;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<AccountState> account = std::make_shared<AccountState>();
  std::shared_ptr<UploadState> upload = std::make_shared<UploadState>();
  // The real time passed; the wall clock reads it plus the steps it was set by.
  std::atomic<uint64_t> clock_ms{1'000'000'000};
  std::atomic<int64_t> wall_step{0};
  std::atomic<bool> stop{false};
  std::optional<std::future<void>> worker;

  UploadWorkerFixture() {
    state->data_dir = dir.path();
    upload->queue.file = dir / "queue.json";
    state->session = std::make_shared<SessionStore>(KeychainStores{std::make_shared<testing::InMemoryKeychain>(), nullptr});
    EXPECT_TRUE(state->session->save_session(Stored{"tok", "2999-01-01T00:00:00Z"}));
    state->http = *build_http_client();
    state->service = std::make_shared<ServiceClient>(ServiceClient{service.url(), state->http, state->session, {}});
    shell.managed().manage(state, "AppState");
    shell.managed().manage(account, "AccountState");
    shell.managed().manage(upload, "UploadState");
  }
  ~UploadWorkerFixture() override {
    stop = true;
    upload->wake.notify();
    if (worker) worker->wait();
  }
  void start() {
    UploadWorkerHooks hooks{[this] { return clock_ms.load() + wall_step.load(); }, [this] { return stop.load(); },
                            [this] { return clock_ms.load(); }};
    worker = rt::spawn_future(upload_queue_worker(shell, upload, upload_host(shell, state, account), hooks));
  }
  std::string push(ItemKind kind, Json payload) { return *queue_push(shell, kind, std::move(payload)); }
  std::optional<Item> item(const std::string& id) {
    std::lock_guard lock(upload->queue.mutex);
    for (const auto& i : upload->queue.items)
      if (i.id == id) return i;
    return std::nullopt;
  }
  bool gone(const std::string& id) { return !item(id); }
  std::vector<FakeRequest> sent(const std::string& method_and_prefix) {
    std::vector<FakeRequest> out;
    for (auto& r : service.requests())
      if ((r.method + " " + r.target).starts_with(method_and_prefix)) out.push_back(r);
    return out;
  }
};

TEST_F(UploadWorkerFixture, CaptureIsSentOnceUnderItsIdAndAnsweredSaved) {
  script.set("POST /api/v1/tasks", {upload_json_answer(201, R"({"id":"t1"})")});
  start();
  Json payload = {{"method", "POST"}, {"path", "/tasks"}, {"body", {{"title", "Fix door"}, {"project_id", "p1"}}}};
  auto outcome = rt::spawn_future(queue_voice_note(shell, ItemKind::task, payload)).get();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, "saved");
  EXPECT_TRUE(outcome->signed_in);
  auto posts = sent("POST /api/v1/tasks");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(testing::head_value(posts[0].head, "idempotency-key"), outcome->id);
  EXPECT_EQ(testing::head_value(posts[0].head, "authorization"), "Bearer tok");
  EXPECT_EQ(*json::parse(posts[0].body), payload["body"]);
  EXPECT_EQ(json::parse(*fs::read_file(upload->queue.file))->at("items"), Json::array());
  EXPECT_TRUE(account->service_reachable);
}

TEST_F(UploadWorkerFixture, ItemDiscardedDuringTheWaitIsNotReportedSaved) {
  // No worker: the item stays until the user discards it.
  auto waiting = rt::spawn_future(queue_voice_note(shell, ItemKind::task,
                                                   Json{{"method", "POST"}, {"path", "/tasks"}, {"body", Json::object()}}));
  std::string id;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(upload->queue.mutex);
    if (upload->queue.items.empty()) return false;
    id = upload->queue.items[0].id;
    return true;
  }));
  queue_discard_item(upload->queue, id, [](const std::string&) {});
  auto outcome = waiting.get();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, "failed");
  EXPECT_EQ(outcome->error, "The item was discarded.");
}

TEST_F(UploadWorkerFixture, ServerErrorsBackOffOnTheWorkersClockAndGiveUpAtTheTenth) {
  script.set("POST /api/v1/tasks",
             {upload_json_answer(500, R"({"error":{"code":"internal","message":"Database down"}})")});
  auto id = push(ItemKind::task, Json{{"method", "POST"}, {"path", "/tasks"}, {"body", {{"title", "x"}}}});
  start();
  for (uint32_t n = 1; n <= 9; ++n) {
    ASSERT_TRUE(eventually([&] { return item(id) && item(id)->attempts == n; })) << n;
    auto now = item(id);
    EXPECT_EQ(now->status, ItemStatus::queued);
    EXPECT_EQ(now->next_attempt_at - clock_ms.load(), uint64_t{2000} << (n - 1)) << n;
    clock_ms = now->next_attempt_at;
    upload->wake.notify();
  }
  ASSERT_TRUE(eventually([&] { return item(id) && item(id)->status == ItemStatus::failed; }));
  EXPECT_EQ(item(id)->attempts, 10u);
  EXPECT_EQ(item(id)->last_error, "Corvessa kept answering with an error (500). Database down");
  EXPECT_EQ(sent("POST /api/v1/tasks").size(), 10u);
}

// The wall clock set while a failed capture waits out its back-off: it goes when its step has
// passed, and the capture behind it with it.
class UploadClockStepTest : public UploadWorkerFixture, public ::testing::WithParamInterface<int64_t> {};

TEST_P(UploadClockStepTest, AFailedCaptureGoesAtItsBackOffStepWhateverTheClockDid) {
  script.set("POST /api/v1/tasks", {upload_json_answer(500, R"({"error":{"code":"internal","message":"Down"}})"),
                                    upload_json_answer(201, R"({"id":"t1"})"), upload_json_answer(201, R"({"id":"t2"})")});
  auto first = push(ItemKind::task, Json{{"method", "POST"}, {"path", "/tasks"}, {"body", {{"title", "one"}}}});
  auto behind = push(ItemKind::task, Json{{"method", "POST"}, {"path", "/tasks"}, {"body", {{"title", "two"}}}});
  start();
  ASSERT_TRUE(eventually([&] { return item(first) && item(first)->attempts == 1; }));
  const uint64_t failed_at = clock_ms.load();
  EXPECT_EQ(item(first)->next_attempt_at - failed_at, 2000u);
  wall_step = GetParam();
  upload->wake.notify();
  clock_ms = failed_at + 2000;
  upload->wake.notify();
  ASSERT_TRUE(eventually([&] { return gone(first) && gone(behind); }));
  const auto posts = sent("POST /api/v1/tasks");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(testing::head_value(posts[0].head, "idempotency-key"), first);
  EXPECT_EQ(testing::head_value(posts[1].head, "idempotency-key"), first);
  EXPECT_EQ(testing::head_value(posts[2].head, "idempotency-key"), behind);
}

// A day back, ten minutes back (within the longest back-off), a day ahead.
INSTANTIATE_TEST_SUITE_P(Steps, UploadClockStepTest, ::testing::Values(-86'400'000, -600'000, 86'400'000));

TEST_F(UploadWorkerFixture, ADueTimeFurtherOffThanTheLongestBackOffIsDueAtStart) {
  // queue.json as a run before the clock went back a day left it.
  script.set("POST /api/v1/tasks", {upload_json_answer(201, R"({"id":"t1"})")});
  auto id = push(ItemKind::task, Json{{"method", "POST"}, {"path", "/tasks"}, {"body", {{"title", "one"}}}});
  {
    std::lock_guard lock(upload->queue.mutex);
    upload->queue.items[0].attempts = 1;
    upload->queue.items[0].next_attempt_at = clock_ms.load() + 86'400'000 + 2'000;
  }
  start();
  ASSERT_TRUE(eventually([&] { return gone(id); }));
  ASSERT_EQ(sent("POST /api/v1/tasks").size(), 1u);
  EXPECT_EQ(testing::head_value(sent("POST /api/v1/tasks")[0].head, "idempotency-key"), id);
}

TEST_F(UploadWorkerFixture, RetryHintsAndUnreachableServiceSetTheNextAttempt) {
  struct Case {
    std::string answer;  // empty: nothing listens
    uint32_t attempts_before;
    uint64_t delay_ms;
    ItemStatus status;
  };
  const std::vector<Case> cases = {
      {upload_json_answer(429, R"({"error":{"code":"slow","message":"Slow down"}})", "Retry-After: 120\r\n"), 0, 120000,
       ItemStatus::queued},
      {upload_json_answer(503, R"({"error":{"code":"busy","message":"Busy"}})", "Retry-After: 3\r\n"), 9, 900000,
       ItemStatus::queued},
      {upload_json_answer(409, R"({"error":{"code":"idempotency_in_progress","message":"Later"}})"), 1, 4000,
       ItemStatus::queued},
      {upload_json_answer(400, R"({"error":{"code":"invalid","message":"Title too long"}})"), 0, 0, ItemStatus::failed},
  };
  start();
  for (const auto& c : cases) {
    script.set("POST /api/v1/tasks", {c.answer});
    // Put in whole, so the worker never sees the item with fewer attempts.
    const std::string id = uuid_v4();
    {
      std::lock_guard lock(upload->queue.mutex);
      Item added;
      added.id = id;
      added.payload = Json{{"method", "POST"}, {"path", "/tasks"}, {"body", {{"title", "x"}}}};
      added.attempts = c.attempts_before;
      upload->queue.items.push_back(std::move(added));
    }
    upload->wake.notify();
    ASSERT_TRUE(eventually([&] { return item(id) && item(id)->attempts == c.attempts_before + 1; })) << c.answer;
    EXPECT_EQ(item(id)->status, c.status) << c.answer;
    if (c.status == ItemStatus::queued) { EXPECT_EQ(item(id)->next_attempt_at - clock_ms.load(), c.delay_ms) << c.answer; }
    queue_discard_item(upload->queue, id, [](const std::string&) {});
  }
  EXPECT_EQ(upload_retry_delay_ms(3, UINT64_MAX), 900000u);
}

TEST_F(UploadWorkerFixture, NoAnswerAtAllNeverGivesUpAndMarksTheServiceUnreachable) {
  // A service that is not there: the port of one that has ended.
  std::string gone_url;
  {
    FakeService ended([](const FakeRequest&) { return std::optional<std::string>(); });
    gone_url = ended.url();
  }
  state->service = std::make_shared<ServiceClient>(ServiceClient{gone_url, state->http, state->session, {}});
  auto id = push(ItemKind::task, Json{{"method", "POST"}, {"path", "/tasks"}, {"body", {{"title", "x"}}}});
  {
    std::lock_guard lock(upload->queue.mutex);
    upload->queue.items[0].attempts = 30;
  }
  start();
  ASSERT_TRUE(eventually([&] { return item(id) && item(id)->attempts == 31; }));
  EXPECT_EQ(item(id)->status, ItemStatus::queued);
  EXPECT_EQ(item(id)->next_attempt_at - clock_ms.load(), 900000u);
  EXPECT_FALSE(account->service_reachable);
}

TEST_F(UploadWorkerFixture, ItemsOfAnotherAccountAndDamagedItemsFailWithoutARequest) {
  account->id = "b:me";
  account->known = true;
  auto other = push(ItemKind::task, Json{{"method", "POST"}, {"path", "/tasks"}, {"body", {{"title", "x"}}}});
  {
    std::lock_guard lock(upload->queue.mutex);
    upload->queue.items[0].account = "b:someone-else";
    // A hand-edited queue.json whose path leaves the API.
    upload->queue.items.push_back(upload->queue.items[0]);
    upload->queue.items[1].id = "edited";
    upload->queue.items[1].account.reset();
    upload->queue.items[1].payload["path"] = "/../admin";
  }
  start();
  ASSERT_TRUE(eventually([&] { return item("edited") && item("edited")->status == ItemStatus::failed; }));
  EXPECT_EQ(item(other)->status, ItemStatus::failed);
  EXPECT_EQ(item(other)->last_error,
            "Queued under a different Corvessa account. Sign in as that account to send it, or discard it.");
  EXPECT_EQ(item("edited")->last_error, "Corrupt queue item");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(UploadWorkerFixture, LinkTakesTheFirstUsableDomainAndCopiesTheShortLink) {
  script.set("GET /api/v1/links/domains",
             {upload_json_answer(200, R"([{"id":"d0","purpose":"funnels","status":"active"},
                                          {"id":"d1","purpose":"links","status":"provisioning"}])")});
  script.set("POST /api/v1/links", {upload_json_answer(201, R"({"short_url":"https://cv.example/x1"})")});
  auto id = push(ItemKind::link, Json{{"method", "POST"}, {"path", "/links"},
                                      {"body", {{"destination_url", "https://example.org"}}}});
  start();
  ASSERT_TRUE(eventually([&] { return gone(id); }));
  auto posts = sent("POST /api/v1/links");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body)->at("domain_id"), "d1");
  ASSERT_TRUE(eventually([&] { return shell.clipboard_text().has_value(); }));
  EXPECT_EQ(shell.clipboard_text(), "https://cv.example/x1");
  // The notice follows the copy: wait for it, then check it came once.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(shell.mutex);
    return !shell.shown.empty();
  }));
  std::lock_guard lock(shell.mutex);
  ASSERT_EQ(shell.shown.size(), 1u);
  EXPECT_EQ(shell.shown[0], (std::pair<std::string, std::string>{"Short link copied", "https://cv.example/x1"}));
}

TEST_F(UploadWorkerFixture, LinkWithoutAUsableDomainFailsAtOnce) {
  script.set("GET /api/v1/links/domains", {upload_json_answer(200, R"([{"id":"d0","purpose":"funnels","status":"active"}])")});
  auto id = push(ItemKind::link, Json{{"method", "POST"}, {"path", "/links"}, {"body", {{"destination_url", "https://a.b"}}}});
  start();
  ASSERT_TRUE(eventually([&] { return item(id) && item(id)->status == ItemStatus::failed; }));
  EXPECT_EQ(item(id)->attempts, 1u);
  EXPECT_EQ(item(id)->last_error, "No short-link domain is set up. Add one in Corvessa, then retry.");
  EXPECT_TRUE(sent("POST /api/v1/links").empty());
}

// A recording folder as the voice capture leaves it, its audio already encoded.
std::string make_recording(const std::filesystem::path& data_dir, size_t bytes) {
  const std::string rec = "0b8e4a3c-5d6f-4a1b-9c2d-3e4f5a6b7c8d";
  auto folder = data_dir / "voice_recordings" / rec;
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(fs::write_file_atomic(folder / "meta.json", R"({"id":")" + rec + R"(","rate":16000,"started_at_ms":1})"));
  std::string audio(bytes, 'a');
  audio.back() = 'z';
  EXPECT_TRUE(fs::write_file_atomic(folder / "audio.ogg", audio));
  return rec;
}

Json recording_payload(const std::string& rec) {
  return Json{{"method", "POST"},
              {"path", "/voice-notes/recordings/" + rec + "/finish"},
              {"recording_id", rec},
              {"body", {{"title", "Memo"}}}};
}

TEST_F(UploadWorkerFixture, RecordingGoesInChunksThenFinishesAndItsFolderGoes) {
  const auto rec = make_recording(dir.path(), 262145);
  script.set("PUT chunks", {upload_json_answer(200, R"({"done":false})")});
  const auto finish = "POST /api/v1/voice-notes/recordings/" + rec + "/finish";
  // Incomplete once: every chunk again from 0, then the finish is accepted.
  script.set(finish, {upload_json_answer(409, R"({"error":{"code":"recording_incomplete","message":"Missing"}})"),
                      upload_json_answer(200, R"({"id":"v1"})")});
  auto id = push(ItemKind::recording, recording_payload(rec));
  start();
  ASSERT_TRUE(eventually([&] { return gone(id); }));
  std::vector<std::string> order;
  for (const auto& r : service.requests()) order.push_back(r.method + " " + r.target);
  const auto chunk = "PUT /api/v1/voice-notes/recordings/" + rec + "/chunks/";
  EXPECT_EQ(order, (std::vector<std::string>{chunk + "0", chunk + "1", finish, chunk + "0", chunk + "1", finish}));
  auto requests = service.requests();
  EXPECT_EQ(crypto::base64_decode(json::parse(requests[0].body)->at("data").get<std::string>())->size(), 262144u);
  EXPECT_EQ(crypto::base64_decode(json::parse(requests[1].body)->at("data").get<std::string>()), "z");
  EXPECT_EQ(*json::parse(requests[5].body), (Json{{"title", "Memo"}, {"total_chunks", 2}}));
  EXPECT_EQ(testing::head_value(requests[5].head, "idempotency-key"), id);
  EXPECT_EQ(testing::head_value(requests[0].head, "idempotency-key"), "");
  // The folder goes just after the item leaves the queue.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dir / "voice_recordings" / rec); }));
}

TEST_F(UploadWorkerFixture, RecordingSkipsChunksTheServiceHoldsAndWaitsWhenItIsBusy) {
  const auto rec = make_recording(dir.path(), 3 * 262144);
  script.set("PUT chunks", {upload_json_answer(200, R"({"done":false,"next_seq":2})")});
  script.set("POST /api/v1/voice-notes/recordings/" + rec + "/finish",
             {upload_json_answer(409, R"({"error":{"code":"recording_busy","message":"Still assembling"}})")});
  auto id = push(ItemKind::recording, recording_payload(rec));
  start();
  ASSERT_TRUE(eventually([&] { return item(id) && item(id)->attempts == 1; }));
  EXPECT_EQ(item(id)->status, ItemStatus::queued);
  EXPECT_EQ(item(id)->next_attempt_at - clock_ms.load(), 5000u);
  EXPECT_EQ(item(id)->last_error, "Still assembling");
  EXPECT_EQ(sent("PUT").size(), 2u);  // chunks 0 and 2
  EXPECT_TRUE(sent("PUT /api/v1/voice-notes/recordings/" + rec + "/chunks/2").size() == 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "voice_recordings" / rec));
}

TEST_F(UploadWorkerFixture, RecordingWithoutItsFolderOrAudioFailsForGood) {
  auto missing = push(ItemKind::recording, recording_payload("7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f"));
  const auto rec = make_recording(dir.path(), 1);
  ASSERT_TRUE(fs::write_file_atomic(dir / "voice_recordings" / rec / "audio.ogg", ""));
  auto empty = push(ItemKind::recording, recording_payload(rec));
  start();
  ASSERT_TRUE(eventually([&] { return item(empty) && item(empty)->status == ItemStatus::failed; }));
  EXPECT_EQ(item(missing)->last_error, "The recording is no longer on this computer");
  EXPECT_EQ(item(empty)->last_error, "The recording is empty");
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(UploadWorkerFixture, RawRecordingIsEncodedToOggOpusBeforeItsUpload) {
  const std::string rec = "2f6a9b1c-3d4e-4f50-8a61-7b8c9d0e1f2a";
  auto folder = dir.path() / "voice_recordings" / rec;
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(fs::write_file_atomic(folder / "meta.json", R"({"id":")" + rec + R"(","rate":16000,"started_at_ms":1})"));
  ASSERT_TRUE(fs::write_file_atomic(folder / "audio.pcm", std::string(2 * 16000, '\x10')));
  script.set("PUT chunks", {upload_json_answer(200, R"({"done":false})")});
  script.set("POST /api/v1/voice-notes/recordings/" + rec + "/finish", {upload_json_answer(200, R"({"id":"v1"})")});
  auto id = push(ItemKind::recording, recording_payload(rec));
  start();
  ASSERT_TRUE(eventually([&] { return gone(id); }));
  auto chunks = sent("PUT /api/v1/voice-notes/recordings/" + rec + "/chunks/0");
  ASSERT_EQ(chunks.size(), 1u);
  auto audio = crypto::base64_decode(json::parse(chunks[0].body)->at("data").get<std::string>());
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->substr(0, 4), "OggS");
  EXPECT_EQ(audio->substr(28, 8), "OpusHead");
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(folder); }));
}

TEST_F(UploadWorkerFixture, AnUnconfirmedAccountIsAskedForAndAStrangeAnswerFailsTheItem) {
  script.set("POST /api/v1/tasks", {upload_json_answer(201, R"({"id":"t1"})")});
  // First a whoami answer that names no account, then one that names the item's.
  script.set("GET /api/v1/whoami", {upload_json_answer(200, R"({"nothing":true})"),
                                    upload_json_answer(200, R"({"business_id":"b","user":{"id":"u"}})")});
  auto strange = push(ItemKind::task, Json{{"method", "POST"}, {"path", "/tasks"}, {"body", {{"title", "a"}}}});
  auto fine = push(ItemKind::task, Json{{"method", "POST"}, {"path", "/tasks"}, {"body", {{"title", "b"}}}});
  {
    std::lock_guard lock(upload->queue.mutex);
    for (auto& i : upload->queue.items) i.account = "b:u";
  }
  start();
  ASSERT_TRUE(eventually([&] { return gone(fine); }));
  EXPECT_EQ(item(strange)->status, ItemStatus::failed);
  EXPECT_EQ(item(strange)->last_error, "Unexpected answer from Corvessa");
  EXPECT_EQ(sent("GET /api/v1/whoami").size(), 2u);
  ASSERT_EQ(sent("POST /api/v1/tasks").size(), 1u);
  EXPECT_EQ(json::parse(sent("POST /api/v1/tasks")[0].body)->at("title"), "b");
}

TEST(UploadClassification, StatusesSortIntoRetryFinalAndSignedOut) {
  struct Case {
    uint16_t status;
    std::string code;
    UploadOutcome outcome;
  };
  const std::vector<Case> cases = {
      {0, "network", UploadOutcome::retry},        {0, "bad_item", UploadOutcome::final},
      {0, "wrong_account", UploadOutcome::final},  {0, "bad_whoami", UploadOutcome::final},
      {401, "unauthorized", UploadOutcome::signed_out}, {408, "", UploadOutcome::retry},
      {409, "conflict", UploadOutcome::final},     {425, "", UploadOutcome::retry},
      {429, "", UploadOutcome::retry},             {500, "", UploadOutcome::retry},
      {599, "", UploadOutcome::retry},             {404, "", UploadOutcome::final},
      {600, "", UploadOutcome::final},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_upload_error(ServiceError{std::nullopt, c.code, "m", c.status}), c.outcome)
        << c.status << " " << c.code;
}

}  // namespace
}  // namespace pellakin::desktop
