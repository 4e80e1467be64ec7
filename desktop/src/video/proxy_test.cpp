// Editing proxies: the blur arguments, the ffmpeg graph, progress and reuse against a scripted
// ffmpeg, and the sizes Debian's ffmpeg gives.
#include "desktop/src/video/proxy.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/video/probe.hpp"
#include "desktop/testing/media_fixtures.hpp"

namespace pellakin::desktop::video {
namespace {

using pellakin::testing::TempDir;
namespace stdfs = std::filesystem;

Json blur_json(const char* text) { return *json::parse(text); }

TEST(ProxyBlurs, ReadsChecksAndNormalisesTheRegionsAsThePageSendsThem) {
  struct Case {
    const char* blurs;
    std::string expected;  // the description, or the error
  };
  const std::vector<Case> cases = {
      {"null", ""},
      {R"([{"from":1500,"to":4000,"box":{"x":0.1,"y":0.2,"w":0.3,"h":0.25},"note":1}])",
       "1500-4000:0.10000,0.20000,0.30000,0.25000"},
      {R"([{"from":0,"to":10.4,"box":[0,0,1,1],"fill":"solid"},{"from":1,"to":2.5,"box":[0,0,1,1],"fill":{"blur":null}}])",
       "0-10:0.00000,0.00000,1.00000,1.00000:solid;1-3:0.00000,0.00000,1.00000,1.00000"},
      {R"([{"from":0,"to":1,"box":{"x":0.333333333,"y":0.5,"w":0.7,"h":0.2}}])", "0-1:0.33333,0.50000,0.66667,0.20000"},
      {R"([{"from":0,"to":1,"box":{"x":0.5,"y":-3,"w":0.7,"h":5}}])", "0-1:0.50000,0.00000,0.50000,1.00000"},
      // Pushed off the frame: dropped, so the call is one without blurs.
      {R"([{"from":0,"to":1,"box":{"x":1.2,"y":0.5,"w":0.3,"h":0.2}}])", ""},
      {R"([{"from":0,"to":1,"box":{"x":0.9995,"y":0,"w":0.3,"h":0.2}}])", ""},
      {R"([{"from":5,"to":5,"box":[0,0,1,1]}])", "invalid blur"},
      {R"([{"from":-0.1,"to":5,"box":[0,0,1,1]}])", "invalid blur"},
      {R"([{"from":0,"to":5,"box":[0,0,0,1]}])", "invalid blur"},
      {R"([{"from":0,"to":5}])", "missing field `box`"},
      {R"([{"from":"0","to":5,"box":[0,0,1,1]}])", "invalid type: string \"0\", expected f64"},
      {R"([{"from":0,"to":5,"box":[0,0,1]}])", "invalid length 3, expected struct BlurArea with 4 elements"},
      {R"([{"from":0,"to":5,"box":[0,0,1,1],"fill":"dots"}])", "unknown variant `dots`, expected `blur` or `solid`"},
      {R"([{"from":0,"to":5,"box":[0,0,1,1],"fill":5}])", "invalid type: integer `5`, expected string or map"},
      {R"([{"from":0,"to":5,"box":[0,0,1,1],"fill":{"blur":null,"solid":null}}])",
       "invalid value: map, expected map with a single key"},
      {R"({"from":0})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto read = read_blur_regions(blur_json(c.blurs));
    std::string got;
    if (!read) got = read.error();
    else if (auto kept = normalise_blurs(*read); !kept) got = kept.error();
    else got = blur_description(*kept);
    EXPECT_EQ(got, c.expected) << c.blurs;
  }
  // Counted before any is dropped.
  std::vector<BlurRegion> many(201, BlurRegion{0, 1, {1.5, 0, 0.1, 0.1}, false});
  EXPECT_EQ(normalise_blurs(many).error(), "too many blurs");
  many.pop_back();
  EXPECT_TRUE(normalise_blurs(many)->empty());
}

TEST(ProxyGraph, RegionsChainInOrderIntoTheScaleFilter) {
  const std::vector<BlurRegion> regions = {{1500, 4000, {0.1, 0.2, 0.3, 0.25}, false}, {0, 250, {0.5, 0.5, 0.5, 0.5}, true}};
  EXPECT_EQ(proxy_blur_graph(regions, ProxyQuality::P720),
            "[0:v:0]split[m0][c0];[c0]crop=w='max(2,iw*0.30000)':h='max(2,ih*0.25000)':x='min(iw*0.10000,iw-max(2,iw*0.30000))':"
            "y='min(ih*0.20000,ih-max(2,ih*0.25000))',boxblur=luma_radius='min(30,min(w,h)/4)':luma_power=3:"
            "chroma_radius='min(15,min(cw,ch)/4)':chroma_power=3[b0];[m0][b0]overlay=x='min(main_w*0.10000,main_w-overlay_w)':"
            "y='min(main_h*0.20000,main_h-overlay_h)':enable='between(t,1.500,4.000)'[v0];"
            "[v0]drawbox=x='iw*0.50000':y='ih*0.50000':w='max(2,iw*0.50000)':h='max(2,ih*0.50000)':color=black:t=fill:"
            "enable='between(t,0.000,0.250)'[v1];[v1]null[blurred];[blurred]"
            "scale=w=if(gt(iw\\,ih)\\,-2\\,trunc(min(720\\,iw)/2)*2):h=if(gt(iw\\,ih)\\,trunc(min(720\\,ih)/2)*2\\,-2)[out]");
  const auto plain = proxy_ffmpeg_args("in.mov", "p.mp4.part", ProxyQuality::P1080, {});
  EXPECT_EQ(plain, (std::vector<std::string>{
                       "-nostdin", "-y", "-hide_banner", "-loglevel", "error", "-i", "in.mov", "-map", "0:v:0", "-map",
                       "0:a:0?", "-vf", proxy_scale_filter(ProxyQuality::P1080), "-pix_fmt", "yuv420p", "-c:v",
                       "libx264", "-preset", "veryfast", "-b:v", "8M", "-c:a", "aac", "-b:a", "160k", "-movflags",
                       "+faststart", "-f", "mp4", "-progress", "pipe:1", "-nostats", "p.mp4.part"}));
  EXPECT_EQ(json::write(proxy_progress_event(1.7)), R"({"fraction":1.0,"stage":"proxy"})");
}

// A stand-in ffmpeg: prints `stdout_text` as its progress, `stderr_bytes` letters as its
// messages, writes its last argument and exits with `code`; each run leaves a line in runs.log.
void scripted_ffmpeg(const stdfs::path& path, const std::string& stdout_text, int stderr_bytes, int code) {
  std::ofstream(path.string() + ".out") << stdout_text;
  std::ofstream(path) << "#!/bin/sh\necho run >> '" << path.string() << ".runs'\n"
                      << "cat '" << path.string() << ".out'\n"
                      << "head -c " << stderr_bytes << " /dev/zero | tr '\\0' e >&2\nprintf x >&2\n"
                      << "for last; do :; done\necho video > \"$last\"\nexit " << code << "\n";
  ::chmod(path.c_str(), 0755);
}

struct ProxyRun {
  Status result;
  std::vector<double> fractions;
};

ProxyRun run_proxy(const stdfs::path& ffmpeg, const stdfs::path& proxy, double duration,
                   const std::vector<BlurRegion>& regions = {}) {
  ProxyRun run;
  run.result = make_proxy(ffmpeg, "source.mov", proxy, duration, ProxyQuality::P720, regions,
                          [&](const Json& e) { run.fractions.push_back(e["fraction"].get<double>()); });
  return run;
}

int runs_of(const stdfs::path& ffmpeg) {
  std::ifstream in(ffmpeg.string() + ".runs");
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(MakeProxy, ProgressFollowsTheOutTimeLinesInSteps) {
  TempDir dir;
  const auto ffmpeg = dir.path() / "ffmpeg";
  const auto proxy = dir.path() / "proxies/m-p720.mp4";
  scripted_ffmpeg(ffmpeg,
                  "frame=1\nout_time_us=N/A\nout_time_us=-5000\nout_time_us=1000000\nout_time_ms=1004000\n"
                  "out_time_us=+2000000\nout_time_us=10000000\nprogress=continue\nprogress=end\n",
                  0, 0);
  auto run = run_proxy(ffmpeg, proxy, 10);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.fractions, (std::vector<double>{0.1, 0.2, 0.99, 1}));
  EXPECT_EQ(pellakin::testing::read_file(proxy), "video\n");
  EXPECT_FALSE(stdfs::exists(dir.path() / "proxies/m-p720.mp4.part"));
  // No duration: 0 at the first time line, then 1.
  std::filesystem::remove(proxy);
  scripted_ffmpeg(ffmpeg, "out_time_us=1000000\nout_time_us=9000000\n", 0, 0);
  EXPECT_EQ(run_proxy(ffmpeg, proxy, 0).fractions, (std::vector<double>{0, 1}));
}

TEST(MakeProxy, ReusesOnlyAProxyThatMatchesItsRegions) {
  TempDir dir;
  const auto ffmpeg = dir.path() / "ffmpeg";
  const auto proxy = dir.path() / "proxies/m-p720.mp4";
  const auto side = dir.path() / "proxies/m-p720.mp4.blurs";
  scripted_ffmpeg(ffmpeg, "progress=end\n", 0, 0);
  const std::vector<BlurRegion> blurred = {{1500, 4000, {0.1, 0.2, 0.3, 0.25}, true}};

  // An empty file is no proxy.
  dir.write("proxies/m-p720.mp4", "");
  EXPECT_TRUE(run_proxy(ffmpeg, proxy, 1).result);
  EXPECT_EQ(runs_of(ffmpeg), 1);
  auto again = run_proxy(ffmpeg, proxy, 1);
  EXPECT_EQ(again.fractions, (std::vector<double>{1}));
  EXPECT_EQ(runs_of(ffmpeg), 1);

  // Regions: rendered, then reused while the side file matches.
  EXPECT_TRUE(run_proxy(ffmpeg, proxy, 1, blurred).result);
  EXPECT_EQ(runs_of(ffmpeg), 2);
  EXPECT_EQ(pellakin::testing::read_file(side), "1500-4000:0.10000,0.20000,0.30000,0.25000:solid");
  EXPECT_EQ(run_proxy(ffmpeg, proxy, 1, blurred).fractions, (std::vector<double>{1}));
  EXPECT_EQ(runs_of(ffmpeg), 2);
  auto other = blurred;
  other[0].solid = false;
  EXPECT_TRUE(run_proxy(ffmpeg, proxy, 1, other).result);
  EXPECT_EQ(runs_of(ffmpeg), 3);

  // A blurred proxy is not a plain one: made again, and its side file goes.
  EXPECT_TRUE(proxy_reusable(proxy, other));
  EXPECT_FALSE(proxy_reusable(proxy, {}));
  EXPECT_TRUE(run_proxy(ffmpeg, proxy, 1).result);
  EXPECT_EQ(runs_of(ffmpeg), 4);
  EXPECT_FALSE(stdfs::exists(side));
  EXPECT_TRUE(proxy_reusable(proxy, {}));
}

TEST(MakeProxy, AFailedRenderLeavesNoWorkingFileAndSaysTheLastOfItsMessages) {
  TempDir dir;
  const auto ffmpeg = dir.path() / "ffmpeg";
  const auto proxy = dir.path() / "proxies/m-p720.mp4";
  scripted_ffmpeg(ffmpeg, "out_time_us=500000\n", 1000, 1);
  auto run = run_proxy(ffmpeg, proxy, 1);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "ffmpeg could not make the proxy: " + std::string(399, 'e') + "x");
  EXPECT_EQ(run.fractions, (std::vector<double>{0.5}));
  EXPECT_FALSE(stdfs::exists(dir.path() / "proxies/m-p720.mp4.part"));
  EXPECT_FALSE(stdfs::exists(proxy));
  EXPECT_EQ(run_proxy(dir.path() / "missing", proxy, 1).result.error(), "could not run ffmpeg: No such file or directory");
}

TEST(MakeProxy, DebiansFfmpegLimitsTheShorterSideWithoutEnlarging) {
  TempDir dir;
  struct Size {
    int w, h, proxy_w, proxy_h;
  };
  for (const Size s : {Size{1920, 1080, 1280, 720}, Size{1080, 1920, 720, 1280}, Size{640, 360, 640, 360}}) {
    const auto source = dir.path() / fmt::format("{}x{}.mp4", s.w, s.h);
    ASSERT_TRUE(testing::make_media(source, {"-f", "lavfi", "-i", fmt::format("testsrc=size={}x{}:rate=5", s.w, s.h), "-t",
                                             "0.4", "-c:v", "libx264", "-preset", "ultrafast"}));
    const auto proxy = dir.path() / fmt::format("proxies/{}x{}.mp4", s.w, s.h);
    ASSERT_TRUE(proxy_task("/usr/bin/ffmpeg", "/usr/bin/ffprobe", source, proxy, {}, ProxyQuality::P720, {}));
    auto facts = parse_probe(*ffprobe_json("/usr/bin/ffprobe", proxy));
    EXPECT_EQ(facts.width, static_cast<uint32_t>(s.proxy_w));
    EXPECT_EQ(facts.height, static_cast<uint32_t>(s.proxy_h));
  }
}

}  // namespace
}  // namespace pellakin::desktop::video
