// The wake server on a scripted whisper-server and whisper-cli, and the parse of its answers.
#include "engine/src/voice/wake_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process/process.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/src/voice/wake_reply.hpp"
#include "engine/testing/vault_engine.hpp"

namespace pellakin::voice {
namespace {

namespace fs = std::filesystem;
using pellakin::testing::read_file;

TEST(WakeReply, ParsesStatusChunksErrorsAndText) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    std::string answer;
    std::string result;  // the text, or "!" and the error
  };
  const std::string long_error(200, 'e');
  const std::vector<Case> cases = {
      {ok + R"({"text":" hi \n[BLANK_AUDIO]\n there"})", "hi there"},
      {"HTTP/1.1 404 Not Found\r\n\r\nnope", "!The wake server answered 404"},
      {"HTTP/1.1\r\n\r\n{}", "!The wake server answered "},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ntext\r\n0\r\n\r\n", "!The wake server gave a bad answer"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\na;x=1\r\n{\"text\":\"a\r\n+2\r\n\"}\r\n0\r\n\r\n", "a"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{\"text\":", "!The wake server gave a bad answer"},
      {ok + R"({"error":")" + long_error + R"("})", "!The wake server failed: " + std::string(80, 'e')},
      {ok + R"({"text":7})", "!The wake server gave a bad answer"},
      {"HTTP/1.1 200 OK\r\n", "!The wake server gave a bad answer"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_wake_reply(c.answer);
    EXPECT_EQ(parsed ? *parsed : "!" + parsed.error(), c.result) << c.answer;
  }
}

TEST(WakeReply, BuildsTheMultipartRequestOfOneClip) {
  const std::string body = wake_request_body("RIFFclip", "Hey Max");
  EXPECT_EQ(body,
            "--pk-wake-7c1f0e\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
            "--pk-wake-7c1f0e\r\nContent-Disposition: form-data; name=\"temperature\"\r\n\r\n0\r\n"
            "--pk-wake-7c1f0e\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nHey Max\r\n"
            "--pk-wake-7c1f0e\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.wav\"\r\n"
            "Content-Type: audio/wav\r\n\r\nRIFFclip\r\n--pk-wake-7c1f0e--\r\n");
  EXPECT_EQ(wake_request_body("x", "").find("prompt"), std::string::npos);
  EXPECT_EQ(wake_request_head(4711, 99),
            "POST /inference HTTP/1.1\r\nHost: 127.0.0.1:4711\r\nConnection: close\r\n"
            "Content-Type: multipart/form-data; boundary=pk-wake-7c1f0e\r\nContent-Length: 99\r\n\r\n");
  EXPECT_EQ(std::string(kWakeHealthProbe).size(), 54u);
}

class WakeTestClock : public Clock {
 public:
  int64_t now_ms() override { return now.load(); }
  std::atomic<int64_t> now{1'000'000};
};

struct WakeFixture {
  testing::TempDir dir;
  fs::path run = dir.path() / "run";
  std::shared_ptr<WakeTestClock> clock = std::make_shared<WakeTestClock>();
  WakeEngine engine{clock};
  WakeSpec spec;

  WakeFixture() {
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(fs::path(PELLAKIN_FAKES_DIR) / "fake_whisper_server", bin / "whisper-server");
    fs::copy_file(fs::path(PELLAKIN_FAKES_DIR) / "fake_whisper_cli", bin / "whisper-cli");
    spec.model = dir.path() / "ggml-base.bin";
    spec.language = "en";
    spec.child_path = bin.string() + ":/usr/bin:/bin";
    spec.run_folder = run;
    spec.server = (bin / "whisper-server").string();
    spec.cli = (bin / "whisper-cli").string();
  }
  ~WakeFixture() { engine.stop(); }

  template <class Pred>
  bool wait_until(Pred pred) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > guard) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  uint16_t wait_for_server(std::optional<uint16_t> other_than = std::nullopt) {
    EXPECT_TRUE(wait_until([&] {
      auto port = engine.server_port();
      return port && port != other_than && fs::exists(run / "requests" / "1.bin");
    })) << engine.last_error().value_or("");
    return engine.server_port().value_or(0);
  }
  pid_t pid_in_file() { return static_cast<pid_t>(std::stol(read_file(run / kWakePidFile))); }
  Result<WakeResult> decode(MicSamples samples, std::string prompt) {
    return rt::block_on(engine.decode(std::move(samples), std::move(prompt)));
  }
};

TEST(WakeServer, StartsWarmsUpAndDecodesThroughTheServer) {
  WakeFixture f;
  // A leftover pid naming another program: left alone, the file replaced.
  auto other = process::Command("/bin/sleep").arg("60").spawn();
  ASSERT_TRUE(other);
  fs::create_directories(f.run);
  std::ofstream(f.run / kWakePidFile) << other->pid();

  f.engine.configure(f.spec);
  const uint16_t port = f.wait_for_server();
  ASSERT_NE(port, 0);
  EXPECT_EQ(f.engine.kind(), "server");
  EXPECT_EQ(::kill(other->pid(), 0), 0);
  const pid_t server = f.pid_in_file();
  EXPECT_EQ(read_file(fs::path("/proc") / std::to_string(server) / "comm"), "whisper-server\n");
  EXPECT_EQ(read_file(f.run / "argv.txt"), fmt::format("-m\n{}\n--host\n127.0.0.1\n--port\n{}\n-t\n4\n-nt\n-l\nen\n",
                                                  f.spec.model.string(), port));
  // The warm-up: one second of silence, no prompt part.
  const std::string warm = read_file(f.run / "requests" / "1.bin");
  EXPECT_EQ(warm.find("name=\"prompt\""), std::string::npos);
  const size_t wav_at = warm.find(std::string("RIFF\x24\x7d\x00\x00WAVE", 12));
  ASSERT_NE(wav_at, std::string::npos);
  EXPECT_EQ(warm.substr(wav_at + 32'044), "\r\n--pk-wake-7c1f0e--\r\n");
  EXPECT_FALSE(fs::exists(f.run / "requests" / "2.bin"));

  auto heard = f.decode(MicSamples{7, -7}, "Hey Max");
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(heard->text, "hello there");
  EXPECT_EQ(heard->engine, "server");
  const std::string clip = std::string("RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x04\0\0\0", 44) +
                           std::string("\x07\x00\xf9\xff", 4);
  const std::string body = "--pk-wake-7c1f0e\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
                           "--pk-wake-7c1f0e\r\nContent-Disposition: form-data; name=\"temperature\"\r\n\r\n0\r\n"
                           "--pk-wake-7c1f0e\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nHey Max\r\n"
                           "--pk-wake-7c1f0e\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n" + clip + "\r\n--pk-wake-7c1f0e--\r\n";
  EXPECT_EQ(read_file(f.run / "requests" / "2.bin"),
            fmt::format("POST /inference HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
                        "Content-Type: multipart/form-data; boundary=pk-wake-7c1f0e\r\nContent-Length: {}\r\n\r\n",
                        port, body.size()) + body);

  // A chunked answer.
  std::ofstream(f.run / "mode") << "chunked";
  auto chunked = f.decode(MicSamples{1}, "");
  ASSERT_TRUE(chunked) << chunked.error();
  EXPECT_EQ(chunked->text, "hi");
  EXPECT_EQ(chunked->engine, "server");

  // Configuring the same spec again keeps the server.
  f.engine.configure(f.spec);
  EXPECT_EQ(f.engine.server_port(), port);
  f.engine.stop();
  EXPECT_FALSE(fs::exists(f.run / kWakePidFile));
  EXPECT_TRUE(f.wait_until([&] { return ::kill(server, 0) != 0; }));
  EXPECT_EQ(::kill(other->pid(), 0), 0);
}

TEST(WakeServer, ALeftoverWhisperServerIsKilledBeforeTheStart) {
  WakeFixture f;
  const fs::path old_run = f.dir.path() / "old-run";
  fs::create_directories(old_run);
  auto leftover = process::Command(*f.spec.server).args({"--port", "0"}).cwd(old_run.string()).spawn();
  ASSERT_TRUE(leftover);
  ASSERT_TRUE(f.wait_until([&] { return fs::exists(old_run / "argv.txt"); }));
  fs::create_directories(f.run);
  std::ofstream(f.run / kWakePidFile) << " +" << leftover->pid() << "\n";
  f.engine.configure(f.spec);
  ASSERT_NE(f.wait_for_server(), 0);
  auto status = leftover->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_NE(f.pid_in_file(), leftover->pid());
}

TEST(WakeServer, AKilledServerIsRestartedAfterTheBackoffOnANewPort) {
  WakeFixture f;
  f.engine.configure(f.spec);
  const uint16_t first = f.wait_for_server();
  ASSERT_NE(first, 0);
  const pid_t server = f.pid_in_file();
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ASSERT_TRUE(f.wait_until([&] {
    f.engine.tick(f.clock->now);
    return !f.engine.server_port();
  }));
  EXPECT_EQ(f.engine.last_error(), "The wake server stopped");
  EXPECT_EQ(f.engine.kind(), "cli");
  fs::remove_all(f.run / "requests");
  // The first start counted; this failure waits 2 s.
  const int64_t died = f.clock->now;
  f.clock->now = died + 1'999;
  f.engine.tick(f.clock->now);
  f.clock->now = died + 2'000;
  f.engine.tick(f.clock->now);
  const uint16_t second = f.wait_for_server(first);
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_NE(f.pid_in_file(), server);
}

TEST(WakeServer, AFailingServerIsStoppedAndTheClipGoesToWhisperCli) {
  WakeFixture f;
  testing::ScopedEnv text("PK_FAKE_VOICE_TEXT", " from the cli ");
  for (const char* mode : {"404", "die", "error"}) {
    SCOPED_TRACE(mode);
    f.engine.configure(std::nullopt);
    fs::remove_all(f.run);
    f.engine.configure(f.spec);
    ASSERT_NE(f.wait_for_server(), 0);
    const pid_t server = f.pid_in_file();
    std::ofstream(f.run / "mode") << mode;
    auto heard = f.decode(MicSamples(1'600, 100), "");
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_EQ(heard->engine, "cli");
    EXPECT_EQ(heard->text, "from the cli");
    EXPECT_EQ(f.engine.last_error(), "The wake server stopped");
    EXPECT_FALSE(f.engine.server_port());
    EXPECT_TRUE(f.wait_until([&] { return ::kill(server, 0) != 0; }));
  }
  // Without a command-line tool and a server there is nothing to decode with.
  WakeSpec bare = f.spec;
  bare.cli.reset();
  bare.server.reset();
  f.engine.configure(bare);
  EXPECT_EQ(f.decode(MicSamples(10, 0), "").error(), "whisper-cli not found");
  EXPECT_EQ(f.engine.kind(), std::nullopt);
}

}  // namespace
}  // namespace pellakin::voice
