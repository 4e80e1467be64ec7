#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text/utf8.hpp"
#include "desktop/testing/desktop_session.hpp"
#include "desktop/testing/private_pulse.hpp"

namespace pellakin::desktop::video::capture {
namespace {
namespace x11_recorder {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProject = "6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b";

std::string bin_path(const char* name) {
  const char* dir = std::getenv("CORVESSA_TEST_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string read_all(int fd) {
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(n));
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (std::size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) out.push_back(text.substr(pos, nl - pos));
  return out;
}

Json run_json(const std::vector<std::string>& argv) {
  process::Command c(argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i) c.arg(argv[i]);
  auto out = process::run(c);
  if (!out) return Json();
  auto parsed = json::parse(out->out);
  return parsed ? *parsed : Json();
}

// A plain window, or a GTK one named as another program, moved to (x, y).
struct TestWindow {
  process::Child child;
  std::string id;
  int x = 0, y = 0, w = 0, h = 0;

  TestWindow() = default;
  TestWindow(TestWindow&&) = default;
  static TestWindow gtk(const testing::DesktopSession& s, const std::string& title, const std::string& program, int x,
                        int y) {
    process::Command c(bin_path("corvessa-ax-window"));
    c.arg(title).arg(program);
    s.apply(c);
    c.std_in(process::Stdio::pipe).std_out(process::Stdio::pipe).std_err(process::Stdio::null);
    TestWindow out;
    auto child = c.spawn();
    if (!child) return out;
    out.child = std::move(*child);
    if (read_line(out.child.stdout_pipe().get()) != "shown") return out;
    out.place(s, title, x, y);
    return out;
  }
  static TestWindow plain(const testing::DesktopSession& s, const std::string& title, int x, int y) {
    process::Command c("xmessage");
    c.arg("-title").arg(title).arg("-geometry").arg("300x200").arg("a plain window");
    s.apply(c);
    c.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
    TestWindow out;
    auto child = c.spawn();
    if (!child) return out;
    out.child = std::move(*child);
    out.place(s, title, x, y);
    return out;
  }
  void place(const testing::DesktopSession& s, const std::string& title, int to_x, int to_y) {
    id = std::string(text::trim(s.output({"xdotool", "search", "--sync", "--name", "^" + title + "$"})));
    if (id.find('\n') != std::string::npos) id = id.substr(0, id.find('\n'));
    s.output({"xdotool", "windowmove", "--sync", id, std::to_string(to_x), std::to_string(to_y)});
    std::this_thread::sleep_for(200ms);
    for (const auto& line : lines_of(s.output({"xdotool", "getwindowgeometry", "--shell", id}))) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const int v = std::atoi(line.c_str() + eq + 1);
      const std::string k = line.substr(0, eq);
      if (k == "X") x = v;
      if (k == "Y") y = v;
      if (k == "WIDTH") w = v;
      if (k == "HEIGHT") h = v;
    }
  }
  bool ok() const { return !id.empty() && w > 0 && h > 0; }
  ~TestWindow() {
    if (child.running()) {
      child.kill();
      (void)child.wait();
    }
  }
};

// One RGB frame of a recording at `seconds`.
struct Frame {
  int width = 0, height = 0;
  std::string rgb;
  std::array<int, 3> at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
  bool black(int x, int y) const {
    const auto p = at(x, y);
    return p[0] < 16 && p[1] < 16 && p[2] < 16;
  }
};

Frame frame_at(const sfs::path& file, double seconds, int width, int height, const sfs::path& dir) {
  const auto out = dir / ("frame-" + std::to_string(static_cast<int>(seconds * 1000)) + ".rgb");
  process::Command c("ffmpeg");
  c.args({"-v", "error", "-y", "-ss", std::to_string(seconds), "-i", file.string(), "-frames:v", "1", "-f", "rawvideo",
          "-pix_fmt", "rgb24", out.string()});
  (void)process::run(c);
  std::ifstream in(out, std::ios::binary);
  Frame f{width, height, std::string(std::istreambuf_iterator<char>(in), {})};
  return f;
}

Json probe(const sfs::path& file) {
  return run_json({"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", file.string()});
}

// The capture tool recording in a session; statuses on standard output, "recording" on standard
// error once the start is through.
struct ToolRun {
  process::Child child;
  std::string start_line;
  std::vector<std::string> lines;
  Json parts;
  std::string err;

  ToolRun(const testing::DesktopSession& s, const sfs::path& root, const std::string& source, double seconds,
          const std::vector<std::string>& flags = {}, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    process::Command c(bin_path("corvessa-capture-tool"));
    c.args({"record", "--root", root.string(), "--project", kProject, "--source", source, "--seconds",
            std::to_string(seconds)});
    c.args(flags);
    s.apply(c);
    for (const auto& [k, v] : env) c.env(k, v);
    c.std_in(process::Stdio::null).std_out(process::Stdio::pipe).std_err(process::Stdio::pipe);
    auto spawned = c.spawn();
    if (!spawned) return;
    child = std::move(*spawned);
    // Standard error: warnings, then "recording" once the start is through.
    for (;;) {
      std::string line = read_line(child.stderr_pipe().get());
      if (line.empty() && !child.running()) break;
      err += line + "\n";
      if (line == "recording" || line.empty()) {
        start_line = line;
        break;
      }
    }
  }
  bool started() const { return start_line == "recording"; }
  void finish() {
    for (const auto& line : lines_of(read_all(child.stdout_pipe().get()))) {
      lines.push_back(line);
      if (line.starts_with("{\"parts\"")) parts = (*json::parse(line))["parts"];
    }
    err += read_all(child.stderr_pipe().get());
    (void)child.wait();
  }
};

uint32_t first_display_id(const testing::DesktopSession& s) {
  process::Command c(bin_path("corvessa-capture-tool"));
  c.arg("list");
  s.apply(c);
  auto out = process::run(c);
  if (!out) return 0;
  auto list = json::parse(out->out);
  if (!list || (*list)["displays"].empty()) return 0;
  return (*list)["displays"][0]["id"].get<uint32_t>();
}

std::string display_source(uint32_t id) { return json::write(Json{{"kind", "display"}, {"id", id}}); }

// Small: every frame is grabbed, piped and encoded whole, and the checks only need room for the
// windows they place.
constexpr int kScreenW = 800, kScreenH = 600;

struct Desk {
  pellakin::testing::TempDir dir;
  testing::DesktopSession session{dir.path(), std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24"};
  sfs::path root = dir.path() / "videos";
  Desk() {
    sfs::create_directories(root / kProject);
  }
  bool ok() const { return session.error().empty() && !session.display().empty(); }
};

TEST(ScreenRecordingX11, PrivateWindowsAreBlackInEveryFrameAndThePointerIsLeftOut) {
  Desk d;
  if (!d.ok()) GTEST_SKIP() << "no desktop session: " << d.session.error();
  TestWindow plain = TestWindow::plain(d.session, "plain-window", 480, 340);
  TestWindow vault = TestWindow::gtk(d.session, "KeePassXC", "keepassxc", 20, 40);
  ASSERT_TRUE(plain.ok() && vault.ok());
  // The pointer rests on the plain window, away from its text.
  const int px = plain.x + plain.w - 40, py = plain.y + plain.h / 2 - 30;
  d.session.output({"xdotool", "mousemove", std::to_string(px), std::to_string(py)});
  const uint32_t display = first_display_id(d.session);
  ASSERT_NE(display, 0u);

  ToolRun run(d.session, d.root, display_source(display), 3);
  ASSERT_TRUE(run.started()) << run.err;
  // A second private window opens while recording, over the first but clear of its middle.
  TestWindow late = TestWindow::gtk(d.session, "KeePassXC late", "keepassxc", 280, 70);
  ASSERT_TRUE(late.ok());
  // The layout the checks rely on: the first window's middle and the rows around the pointer
  // clear of the late window, and the plain window whole on the screen.
  const auto where = [](const TestWindow& w) { return fmt::format("{}x{}+{}+{}", w.w, w.h, w.x, w.y); };
  const std::string layout = where(vault) + " " + where(late) + " " + where(plain);
  ASSERT_LT(vault.x + vault.w / 2, late.x) << layout;
  ASSERT_LT(late.y + late.h, py - 12) << layout;
  ASSERT_LE(plain.x + plain.w, kScreenW) << layout;
  ASSERT_LE(plain.y + plain.h, kScreenH) << layout;
  run.finish();
  ASSERT_FALSE(run.lines.empty()) << run.err;
  EXPECT_TRUE(run.lines.front().starts_with(R"({"elapsedMs":)")) << run.lines.front();
  const Json first = *json::parse(run.lines.front());
  EXPECT_EQ(json::write_sorted(Json{{"elapsedMs", first["elapsedMs"]},
                                    {"eventsOk", first["eventsOk"]},
                                    {"paused", false},
                                    {"problem", nullptr},
                                    {"state", "recording"}}),
            run.lines.front());
  const sfs::path seg = d.root / kProject / "recording" / "seg-1.mp4";
  ASSERT_TRUE(run.parts.is_object()) << run.err;
  EXPECT_EQ(run.parts["segments"], Json::array({seg.string()}));

  const Json info = probe(seg);
  ASSERT_TRUE(info.is_object()) << run.err;
  const Json& v = info["streams"][0];
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["codec_tag_string"], "avc1");
  const int W = v["width"].get<int>(), H = v["height"].get<int>();
  EXPECT_EQ(W, kScreenW);
  EXPECT_EQ(H, kScreenH);
  // The part counts its time from its first frame, which a loaded machine makes late: the file
  // is shorter than the run then, but must still hold the late window's frames.
  const double duration = std::stod(info["format"]["duration"].get<std::string>());
  ASSERT_GT(duration, 1.0);

  const Frame early = frame_at(seg, 1.0, W, H, d.dir.path());
  ASSERT_EQ(early.rgb.size(), static_cast<std::size_t>(W) * H * 3);
  EXPECT_TRUE(early.black(vault.x + vault.w / 2, vault.y + vault.h / 2));
  EXPECT_TRUE(early.black(vault.x + 3, vault.y + 3));
  EXPECT_TRUE(early.black(vault.x + vault.w / 2, vault.y - 8));  // its title bar too
  EXPECT_FALSE(early.black(plain.x + plain.w - 15, plain.y + plain.h / 2 + 30));
  // No pointer in the picture: where it rests the window's background shows.
  EXPECT_EQ(early.at(px + 3, py + 6), early.at(px + 3, py - 12));
  EXPECT_EQ(early.at(px + 1, py + 1), early.at(px + 3, py - 12));

  const Frame late_frame = frame_at(seg, duration - 0.4, W, H, d.dir.path());
  ASSERT_EQ(late_frame.rgb.size(), static_cast<std::size_t>(W) * H * 3);
  EXPECT_TRUE(late_frame.black(late.x + late.w / 2, late.y + late.h / 2));
  EXPECT_TRUE(late_frame.black(vault.x + vault.w / 2, vault.y + vault.h / 2));
  EXPECT_FALSE(late_frame.black(plain.x + plain.w - 15, plain.y + plain.h / 2 + 30));

  const Json done = *json::parse(run.lines[run.lines.size() - 2]);
  EXPECT_EQ(done["state"], "done") << run.lines[run.lines.size() - 2];
}

TEST(ScreenRecordingX11, SourcesThatCannotBeRecordedAreRefused) {
  Desk d;
  if (!d.ok()) GTEST_SKIP() << "no desktop session: " << d.session.error();
  const uint32_t display = first_display_id(d.session);
  ASSERT_NE(display, 0u);
  std::string closed_id;
  {
    TestWindow gone = TestWindow::plain(d.session, "gone-window", 100, 100);
    ASSERT_TRUE(gone.ok());
    closed_id = gone.id;
  }
  std::this_thread::sleep_for(300ms);
  auto area = [&](double x, double y, double w, double h) {
    return json::write(Json{{"kind", "area"}, {"id", display}, {"area", {{"x", x}, {"y", y}, {"w", w}, {"h", h}}}});
  };
  struct Case {
    std::string source;
    std::string answer;  // empty: it records
  };
  const std::vector<Case> cases{
      {json::write(Json{{"kind", "Display"}, {"id", display}}), "Unknown source."},
      {json::write(Json{{"kind", "window"}, {"id", std::stoul(closed_id)}}), "That window is gone. Pick it again."},
      {area(2000, 2000, 100, 100), "The area is too small or off the screen."},
      {json::write(Json{{"kind", "area"}, {"id", display}}), "Draw the area to record first."},
      {area(kScreenW - 16, kScreenH - 16, 100, 100), ""},  // clipped to 16 x 16
  };
  for (const auto& c : cases) {
    ToolRun run(d.session, d.root, c.source, 0.5);
    run.finish();
    if (c.answer.empty()) {
      ASSERT_TRUE(run.started()) << c.source << "\n" << run.err;
      const Json info = probe(d.root / kProject / "recording" / "seg-1.mp4");
      EXPECT_EQ(info["streams"][0]["width"], 16) << c.source;
    } else {
      EXPECT_EQ(run.lines, std::vector<std::string>{c.answer}) << c.source;
      EXPECT_FALSE(sfs::exists(d.root / kProject / "recording")) << c.source;
    }
  }
}

// The pids of the ffmpeg children writing `file`.
std::vector<pid_t> writers_of(const sfs::path& file) {
  std::vector<pid_t> out;
  for (const auto& e : sfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // A process that ends during the read gives nothing, not a stream error.
    const std::string cmd = fs::read_file(e.path() / "cmdline").value_or("");
    if (cmd.starts_with(std::string("/usr/bin/ffmpeg\0", 16)) || cmd.starts_with(std::string("ffmpeg\0", 7)))
      if (cmd.find(file.string()) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// An ffmpeg slower than the grab: its frames reach it at half the rate, so the
// recorder's catch-up frames pile up in front of it.
void slow_ffmpeg(const sfs::path& root) {
  const auto dir = root / "ffmpeg";
  sfs::create_directories(dir);
  std::ofstream(dir / "ffmpeg") << R"(#!/usr/bin/python3
import subprocess, sys, time
args = sys.argv[1:]
w, h = map(int, args[args.index("-video_size") + 1].split("x"))
child = subprocess.Popen(["ffmpeg"] + args, stdin=subprocess.PIPE)
rate = w * h * 4 * 15
while True:
    data = sys.stdin.buffer.read1(1 << 20)
    if not data:
        break
    child.stdin.write(data)
    time.sleep(len(data) / rate)
child.stdin.close()
sys.exit(child.wait())
)";
  sfs::permissions(dir / "ffmpeg", sfs::perms::owner_all);
  sfs::create_symlink("/usr/bin/ffprobe", dir / "ffprobe");
}

TEST(ScreenRecordingX11, ASlowPartStillGetsEveryFrameOfTheRecordedTime) {
  Desk d;
  if (!d.ok()) GTEST_SKIP() << "no desktop session: " << d.session.error();
  slow_ffmpeg(d.root);
  const uint32_t display = first_display_id(d.session);
  ASSERT_NE(display, 0u);
  ToolRun run(d.session, d.root, display_source(display), 3);
  ASSERT_TRUE(run.started()) << run.err;
  run.finish();
  const sfs::path seg = d.root / kProject / "recording" / "seg-1.mp4";
  ASSERT_TRUE(run.parts.is_object()) << run.err;
  const Json info = probe(seg);
  ASSERT_TRUE(info.is_object()) << run.err;
  // The frames are stamped 1/30 s apart: any lost on the finish shorten the file.
  EXPECT_GE(std::stod(info["format"]["duration"].get<std::string>()), 2.7) << json::write(info["format"]);
  EXPECT_EQ(json::parse(run.lines[run.lines.size() - 2])->at("state"), "done") << run.lines[run.lines.size() - 2];
}

TEST(ScreenRecordingX11, AKilledPartIsTheRecordingsProblemAndItsOutcome) {
  Desk d;
  if (!d.ok()) GTEST_SKIP() << "no desktop session: " << d.session.error();
  const uint32_t display = first_display_id(d.session);
  ToolRun run(d.session, d.root, display_source(display), 4);
  ASSERT_TRUE(run.started()) << run.err;
  const auto writers = writers_of(d.root / kProject / "recording" / "seg-1.mp4");
  ASSERT_EQ(writers.size(), 1u);
  ::kill(writers.front(), SIGKILL);
  run.finish();
  std::vector<Json> statuses;
  for (const auto& l : run.lines)
    if (auto j = json::parse(l); j && j->contains("state")) statuses.push_back(*j);
  ASSERT_GE(statuses.size(), 3u);
  const Json& last_running = statuses[statuses.size() - 3];
  EXPECT_EQ(last_running["state"], "recording");
  ASSERT_TRUE(last_running["problem"].is_string()) << json::write(last_running);
  EXPECT_EQ(statuses.back()["state"], "failed");
  EXPECT_EQ(statuses.back()["error"], last_running["problem"]);
}

TEST(ScreenRecordingX11, TheCameraRecordsBesideTheScreen) {
  Desk d;
  if (!d.ok()) GTEST_SKIP() << "no desktop session: " << d.session.error();
  const uint32_t display = first_display_id(d.session);
  ToolRun run(d.session, d.root, display_source(display), 2, {"--camera"},
              {{"CORVESSA_CAMERA_INPUT", "lavfi:testsrc=size=320x180:rate=30"}});
  ASSERT_TRUE(run.started()) << run.err;
  run.finish();
  const sfs::path cam = d.root / kProject / "recording" / "cam-1.mp4";
  EXPECT_EQ(run.parts["cameraParts"], Json::array({cam.string()}));
  EXPECT_NE(run.err.find("camera input from CORVESSA_CAMERA_INPUT"), std::string::npos) << run.err;
  const Json info = probe(cam);
  ASSERT_TRUE(info.is_object()) << run.err;
  EXPECT_EQ(info["streams"].size(), 1u);
  EXPECT_EQ(info["streams"][0]["width"], 320);  // a test picture keeps its own size
  EXPECT_EQ(info["streams"][0]["height"], 180);
}

TEST(ScreenRecordingX11, SystemSoundIsRecordedAsItsOwnTrack) {
  Desk d;
  if (!d.ok()) GTEST_SKIP() << "no desktop session: " << d.session.error();
  testing::PrivatePulse pulse(d.dir.path());
  if (!pulse.ok()) GTEST_SKIP() << "no PulseAudio here";
  const auto sine = d.dir.path() / "sine.wav";
  (void)process::run(process::Command("ffmpeg").args(
      {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=8", sine.string()}));
  process::Command play("paplay");
  play.arg(sine.string());
  pulse.apply(play);
  play.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto player = play.spawn();
  ASSERT_TRUE(player);
  const uint32_t display = first_display_id(d.session);
  ToolRun run(d.session, d.root, display_source(display), 2, {"--system"}, pulse.env());
  ASSERT_TRUE(run.started()) << run.err;
  run.finish();
  player->kill();
  (void)player->wait();
  const sfs::path seg = d.root / kProject / "recording" / "seg-1.mp4";
  const Json info = probe(seg);
  ASSERT_TRUE(info.contains("streams")) << run.err;
  ASSERT_EQ(info["streams"].size(), 2u) << run.err;
  EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
  auto volume = process::run(process::Command("ffmpeg").args(
      {"-hide_banner", "-i", seg.string(), "-map", "0:a:0", "-af", "volumedetect", "-f", "null", "-"}));
  ASSERT_TRUE(volume);
  const auto at = volume->err.find("mean_volume: ");
  ASSERT_NE(at, std::string::npos) << volume->err;
  EXPECT_GT(std::stod(volume->err.substr(at + 13)), -40.0) << volume->err;
}

}  // namespace x11_recorder
}  // namespace
}  // namespace pellakin::desktop::video::capture
