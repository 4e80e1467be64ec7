#include "engine/src/computer/screenshot.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/temp_dir.hpp"
#include "base/testing/virtual_display.hpp"
#include "engine/src/computer/helper_test_fixture.hpp"
#include "engine/src/computer/scripted_backend_test.hpp"
#include "engine/src/computer/step_thumbnail.hpp"

namespace pellakin::computer {
namespace {

namespace sfs = std::filesystem;

const std::string kHelpers = PELLAKIN_HELPERS_DIR;

struct ShotComputer {
  testing::TempDir dir;
  std::shared_ptr<test::RecordingSystem> system = std::make_shared<test::RecordingSystem>();
  std::unique_ptr<RealComputer> computer;
  explicit ShotComputer(std::string capture = kHelpers + "/pk-screencapture", std::string sips = kHelpers + "/pk-sips") {
    RealComputerSetup setup;
    setup.computer_dir = dir / "computer";
    setup.tools.screencapture = std::move(capture);
    setup.tools.sips = std::move(sips);
    setup.system = system;
    computer = std::make_unique<RealComputer>(std::move(setup));
  }
  sfs::path tmp() const { return dir / "computer/tmp"; }
  std::vector<std::string> tmp_entries() const {
    std::vector<std::string> names;
    for (const auto& e : sfs::directory_iterator(tmp())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// DISPLAY for the tools for one test; the child runner copies it from the engine's own.
struct DisplayVariable {
  explicit DisplayVariable(const std::string& display) { ::setenv("DISPLAY", display.c_str(), 1); }
  ~DisplayVariable() { ::unsetenv("DISPLAY"); }
};

TEST(Screenshot, TheWholeScreenScaledToTheLimit) {
  testing::VirtualDisplay x("2560x1600x24");
  if (x.display().empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
  DisplayVariable display(x.display());
  ShotComputer shots;
  auto shot = shots.computer->capture_screenshot(std::nullopt, 1280);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, 1280u);
  EXPECT_EQ(shot->height, 800u);
  EXPECT_EQ(shot->scale, 2.0);
  ASSERT_GE(shot->jpeg.size(), 3u);
  EXPECT_EQ(shot->jpeg.substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(read_jpeg_size(shot->jpeg), (ImageSize{1280, 800}));
  EXPECT_TRUE(shots.tmp_entries().empty());

  // A region reaching left of the screen keeps its size; the part off the screen is black.
  auto part = shots.computer->capture_screenshot(ScreenRegion{-10, 20, 300, 200}, 1280);
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(part->width, 300u);
  EXPECT_EQ(part->height, 200u);
  EXPECT_EQ(part->scale, 1.0);

  // A long side equal to the limit is converted as it is.
  auto full = shots.computer->capture_screenshot(std::nullopt, 2560);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->width, 2560u);
  EXPECT_EQ(full->scale, 1.0);
}

// A capture tool that logs its arguments and writes a black PNG of the region's size.
sfs::path recording_capture(const testing::TempDir& dir) {
  const std::string log = (dir / "capture.log").string();
  return dir.write("capture", R"(#!/usr/bin/python3
import json, struct, sys, zlib
args = sys.argv[1:]
with open(")" + log + R"(", "a") as f:
    f.write(json.dumps(args) + "\n")
w, h = 640, 400
if "-R" in args:
    _, _, w, h = (int(v) for v in args[args.index("-R") + 1].split(","))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
rows = b"".join(b"\0" + b"\0" * (w * 3) for _ in range(h))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open(args[-1], "wb").write(png)
)",
                   0755);
}

void age_file(const sfs::path& path, int seconds) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(Screenshot, ARegionsArgumentsAndTheWorkingFolder) {
  testing::TempDir tools;
  ShotComputer shots(recording_capture(tools).string());
  sfs::create_directories(shots.tmp());
  std::ofstream(shots.tmp() / "shot-old.png") << "x";
  std::ofstream(shots.tmp() / "shot-recent.png") << "x";
  age_file(shots.tmp() / "shot-old.png", 121);
  age_file(shots.tmp() / "shot-recent.png", 60);

  auto shot = shots.computer->capture_screenshot(ScreenRegion{-10, 20, 300, 200}, 1280);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, 300u);
  EXPECT_EQ(shot->height, 200u);
  EXPECT_EQ(shot->scale, 1.0);
  auto args = Json::parse(testing::read_file(tools / "capture.log"));
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args, Json::array({"-x", "-t", "png", "-R", "-10,20,300,200", args[5]}));
  const sfs::path png = args[5].get<std::string>();
  EXPECT_EQ(png.parent_path(), shots.tmp());
  EXPECT_TRUE(png.filename().string().starts_with("shot-") && png.extension() == ".png") << png;
  EXPECT_EQ(shots.tmp_entries(), std::vector<std::string>{"shot-recent.png"});
  struct stat st {};
  ASSERT_EQ(::stat(shots.tmp().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Screenshot, Failures) {
  testing::TempDir tools;
  const auto capture = recording_capture(tools).string();
  const auto failing = tools.write("failing", "#!/bin/sh\necho 'no luck' >&2\nexit 1\n", 0755).string();
  const auto not_an_image = tools.write("text", "#!/bin/sh\nfor a; do last=$a; done\necho hello > \"$last\"\n", 0755).string();
  struct Case {
    std::string capture, sips;
    bool screen;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {capture, kHelpers + "/pk-sips", false,
       "Screen Recording permission is missing: allow Pellakin in System Settings > Privacy & Security > Screen "
       "Recording"},
      {"/nonexistent/screencapture", kHelpers + "/pk-sips", true, "the screenshot failed"},
      {failing, kHelpers + "/pk-sips", true, "the screenshot failed"},
      {not_an_image, kHelpers + "/pk-sips", true, "the screenshot is not a PNG or JPEG image"},
      {capture, failing, true, "the screenshot could not be scaled down"},
      {capture, not_an_image, true, "the screenshot is not a PNG or JPEG image"},
  };
  for (const auto& c : cases) {
    ShotComputer shots(c.capture, c.sips);
    shots.system->screen = c.screen;
    auto shot = shots.computer->capture_screenshot(std::nullopt, 1280);
    ASSERT_FALSE(shot) << c.expected;
    EXPECT_EQ(shot.error(), c.expected);
    if (sfs::exists(shots.tmp())) {
      EXPECT_TRUE(shots.tmp_entries().empty()) << c.expected;
    }
  }
}

TEST(Screenshot, PictureSizesFromTheirHeaders) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) +
                    std::string("\0\0\x0a\0\0\0\x06\x40", 8);
  EXPECT_EQ(read_png_size(png), (ImageSize{2560, 1600}));
  EXPECT_EQ(read_png_size(png.substr(0, 23)), std::nullopt);
  std::string bad_chunk = png;
  bad_chunk[12] = 'X';
  EXPECT_EQ(read_png_size(bad_chunk), std::nullopt);

  // SOI, an APP0 segment of length 4, a fill byte, then SOF0 with height 800 and width 1280.
  std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xFF\xC0\x00\x11\x08\x03\x20\x05\x00", 18);
  EXPECT_EQ(read_jpeg_size(jpeg), (ImageSize{1280, 800}));
  std::string huffman_first = std::string("\xFF\xD8\xFF\xC4\x00\x02\xFF\xC2\x00\x11\x08\x00\x10\x00\x20", 15);
  EXPECT_EQ(read_jpeg_size(huffman_first), (ImageSize{32, 16}));
  EXPECT_EQ(read_jpeg_size(std::string("\xFF\xD8\xFF\xDA\x00\x04", 6)), std::nullopt);
  EXPECT_EQ(read_jpeg_size(std::string("\xFF\xD8\xFF\xE0\x00\x01\x00", 7)), std::nullopt);
  EXPECT_EQ(read_jpeg_size(std::string("\xFF\xD8\x00\xE0\x00\x04\x00", 7)), std::nullopt);
  EXPECT_EQ(read_jpeg_size(png), std::nullopt);
}

// The screen tools as scripts: the capture logs its arguments and writes `picture` (a file
// named by PK_PICTURE), and raises a mark the backend below reads; the reduction copies.
struct ThumbnailScripts {
  pellakin::testing::TempDir dir;
  ThumbnailTools tools() const {
    return {dir / "data/computer/thumbs",
            dir.write("screencapture",
                      "#!/bin/sh\necho \"$@\" >> '" + (dir / "capture.log").string() + "'\n"
                      "for last; do :; done\ncat '" + (dir / "picture").string() + "' > \"$last\"\n"
                      "touch '" + (dir / "captured").string() + "'\n", 0755).string(),
            dir.write("sips", "#!/bin/sh\ncp \"$6\" \"$8\"\n", 0755).string()};
  }
  std::string captures() const { return testing::read_file(dir / "capture.log"); }
  bool folder_empty() const {
    std::error_code ec;
    return !std::filesystem::exists(dir / "data/computer/thumbs") ||
           std::filesystem::is_empty(dir / "data/computer/thumbs", ec);
  }
};

// The front app becomes another one once the picture was taken, when asked to.
class SwitchingBackend : public test::ScriptedBackend {
 public:
  std::filesystem::path mark;
  bool switches = false;
  Result<FrontWindow> front_window() override {
    if (switches && std::filesystem::exists(mark)) return FrontWindow{"Mail", "Inbox", std::nullopt};
    return front;
  }
};

TEST(StepThumbnail, OnlyWhatMayBeShownAndOnlyWhenTheFrontStaysPut) {
  const std::string jpeg = std::string("\xFF\xD8\xFF", 3) + std::string(100, 'x');
  struct Case {
    const char* name;
    std::function<void(SwitchingBackend&)> setup;
    std::string picture;
    bool pictured;
    const char* captured;  // the capture's arguments, without the file
  };
  const Case cases[] = {
      {"plain front window: the whole screen", [](SwitchingBackend&) {}, jpeg, true, "-x -t jpg"},
      {"an off-limits window elsewhere: the front window only",
       [](SwitchingBackend& b) {
         b.front = FrontWindow{"Notes", "Shopping", std::nullopt, Bounds{0, 0, 800, 600}};
         b.screen_windows = std::vector<ScreenWindow>{{"Notes", "Shopping", Bounds{0, 0, 800, 600}, true},
                                                      {"xterm", "sh", Bounds{900, 0, 400, 300}, false}};
       },
       jpeg, true, "-x -t jpg -R0,0,800,600"},
      {"off-limits app in front", [](SwitchingBackend& b) { b.front = FrontWindow{"xterm", "sh", std::nullopt}; }, jpeg,
       false, ""},
      {"password field focused",
       [](SwitchingBackend& b) { b.focused = std::optional<SnapshotNode>(test::scripted_node("e1", "text", "Password")); },
       jpeg, false, ""},
      {"front app changes during the capture", [](SwitchingBackend& b) { b.switches = true; }, jpeg, false, "-x -t jpg"},
      {"picture of 65,537 bytes", [](SwitchingBackend&) {}, jpeg + std::string(kThumbnailBytes - jpeg.size() + 1, 'x'),
       false, "-x -t jpg"},
      {"not a JPEG", [](SwitchingBackend&) {}, "PNG" + std::string(100, 'x'), false, "-x -t jpg"},
  };
  for (const auto& c : cases) {
    ThumbnailScripts scripts;
    scripts.dir.write("picture", c.picture);
    SwitchingBackend backend;
    backend.mark = scripts.dir / "captured";
    backend.front = FrontWindow{"Notes", "Shopping", std::nullopt};
    backend.screen_windows = std::vector<ScreenWindow>{{"Notes", "Shopping", Bounds{0, 0, 800, 600}, true}};
    c.setup(backend);
    auto thumb = take_step_thumbnail(backend, scripts.tools());
    EXPECT_EQ(thumb.has_value(), c.pictured) << c.name;
    if (thumb) { EXPECT_TRUE(thumb->starts_with("/9j/")) << c.name; }
    const std::string log = scripts.captures();
    EXPECT_EQ(log.substr(0, log.empty() ? 0 : log.rfind(' ')), c.captured) << c.name;
    EXPECT_TRUE(scripts.folder_empty()) << c.name;  // no file is left behind
  }
}

}  // namespace
}  // namespace pellakin::computer
