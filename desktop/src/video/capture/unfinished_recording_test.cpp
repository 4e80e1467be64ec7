// Leftover parts of a recording taken up with Debian's ffmpeg and ffprobe: the screen and camera
// parts that play joined into the project, the others moved aside, a project no longer pending
// left alone, the backup record the recording left completed, a camera part its killed child
// left, and joins that must wait.
#include "desktop/src/video/capture/unfinished_recording.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/video/capture/camera.hpp"
#include "desktop/src/video/backup/backup_queue.hpp"

namespace pellakin::desktop::video::capture {
namespace {
namespace leftover_parts {

namespace lfs = std::filesystem;
constexpr const char* kLeftoverProject = "6a7b8c9d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";

void make_part(const lfs::path& out, const char* seconds) {
  lfs::create_directories(out.parent_path());
  process::Command ffmpeg("/usr/bin/ffmpeg");
  ffmpeg.args({"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t",
               seconds, "-c:v", "mpeg4", out.string()});
  ffmpeg.std_in(process::Stdio::null);
  auto ran = process::run(std::move(ffmpeg));
  ASSERT_TRUE(ran && ran->status.success());
}

struct Leftovers {
  pellakin::testing::TempDir dir;
  VideoStore store;
  UnfinishedRecordings unfinished;
  BackupState backup;
  ToolPaths tools{"/usr/bin/ffmpeg", "/usr/bin/ffprobe"};
  lfs::path project = dir.path() / kLeftoverProject;
  lfs::path folder = project / "recording";
  Leftovers() {
    store.root = dir.path();
    backup.folder = dir.path() / ".backup";
  }
  void junk(const char* name) {
    std::ofstream(folder / name, std::ios::binary) << std::string(2048, '\x11');
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    const Json manifest = json::parse(pellakin::testing::read_file(project / "manifest.json")).value();
    for (const auto& [id, entry] : manifest["media"].items()) out.push_back(entry["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(UnfinishedRecording, PlayablePartsJoinTheProjectAndTheOthersAreMovedAside) {
  Leftovers l;
  make_part(l.folder / "seg-1.mp4", "1");
  make_part(l.folder / "seg-2.mp4", "1");
  make_part(l.folder / "cam-1.mp4", "1");
  l.junk("seg-3.mp4");
  std::ofstream(l.folder / "seg-4.mp4");  // empty: nothing was recorded in it
  // The recording's record, left open by the kill with its first part uploaded.
  Rec rec;
  rec.id = "r";
  rec.project = kLeftoverProject;
  rec.parts.push_back({1, "part-0001.mp4", 1, std::string("drive-1"), 0});
  l.backup.recs.push_back(rec);
  ASSERT_EQ(projects_with_unfinished_recordings(l.store), std::vector<std::string>{kLeftoverProject});

  // A project that left the pending set is not touched by the start's pass.
  auto skipped = take_up_unfinished_recording(l.unfinished, l.store, l.tools, &l.backup, kLeftoverProject, true);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  EXPECT_TRUE(lfs::exists(l.folder / "seg-1.mp4"));

  l.unfinished.pending.insert(kLeftoverProject);
  auto taken = take_up_unfinished_recording(l.unfinished, l.store, l.tools, &l.backup, kLeftoverProject, true);
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(*taken);
  EXPECT_TRUE(l.unfinished.pending.empty());
  ASSERT_TRUE((*taken)->recording);
  EXPECT_NEAR((*taken)->recording->at("durationSeconds").get<double>(), 2.0, 0.2);
  EXPECT_TRUE((*taken)->camera);
  EXPECT_EQ(l.names(), (std::vector<std::string>{"Tutorial camera (cut short)", "Tutorial recording (cut short)"}));
  const auto aside = l.project / "recording-unreadable/seg-3.mp4";
  EXPECT_EQ((*taken)->set_aside, std::vector<lfs::path>{aside});
  EXPECT_TRUE(lfs::exists(aside));
  EXPECT_FALSE(lfs::exists(l.folder));
  EXPECT_EQ(l.backup.recs[0].sha256, (*taken)->recording->at("sha256").get<std::string>());
  EXPECT_NEAR(static_cast<double>(*l.backup.recs[0].duration_ms), 2000.0, 200.0);
  // Completed with every part joined, the uploaded one kept as it was, and closed for its finish.
  EXPECT_TRUE(l.backup.recs[0].closed);
  ASSERT_EQ(l.backup.recs[0].parts.size(), 2u);
  EXPECT_EQ(l.backup.recs[0].parts[0].file_id, "drive-1");
  EXPECT_EQ(l.backup.recs[0].parts[1].index, 2u);
  EXPECT_FALSE(l.backup.recs[0].parts[1].file_id);
  EXPECT_EQ(l.backup.recs[0].parts[1].size, lfs::file_size(l.backup.folder / "r/part-0002.mp4"));
  EXPECT_EQ(taken_up_notice(**taken),
            (std::pair<std::string, std::string>{
                "Recording recovered",
                "A tutorial recording that was cut short was added to its project as \"Tutorial recording (cut "
                "short)\". A part that could not be read was kept as " + aside.string() + "."}));

  // Nothing that plays: both parts aside, under names not yet taken there.
  lfs::create_directories(l.folder);
  l.junk("seg-3.mp4");
  l.junk("seg-5.mp4");
  auto none = take_up_unfinished_recording(l.unfinished, l.store, l.tools, &l.backup, kLeftoverProject, false);
  ASSERT_TRUE(none) << none.error();
  ASSERT_TRUE(*none);
  EXPECT_FALSE((*none)->recording);
  const auto folder = l.project / "recording-unreadable";
  EXPECT_EQ((*none)->set_aside, (std::vector<lfs::path>{folder / "seg-3-2.mp4", folder / "seg-5.mp4"}));
  EXPECT_EQ(taken_up_notice(**none),
            (std::pair<std::string, std::string>{
                "Recording could not be recovered",
                "A tutorial recording that was cut short could not be read. 2 parts that could not be read were kept "
                "in " + folder.string() + "."}));
}

// The camera's child dies with the program (killed, not asked to end): its part still plays.
TEST(UnfinishedRecording, ACameraPartItsKilledChildLeftBecomesTheProjectsCamera) {
  Leftovers l;
  lfs::create_directories(l.folder);
  const auto part = l.folder / "cam-1.mp4";
  process::Command ffmpeg("/usr/bin/ffmpeg");
  ffmpeg.args(camera_arguments({"lavfi", "testsrc2=size=320x180:rate=30"}, part));
  ffmpeg.std_in(process::Stdio::null).std_out(process::Stdio::null).std_err(process::Stdio::null);
  auto child = ffmpeg.spawn();
  ASSERT_TRUE(child) << child.error();
  // A few fragments on the disk.
  EXPECT_TRUE(pellakin::testing::eventually([&] {
    std::error_code ec;
    return lfs::file_size(part, ec) > (256u << 10) && !ec;
  }, std::chrono::seconds(30)));
  child->kill();
  (void)child->wait();

  l.unfinished.pending.insert(kLeftoverProject);
  auto taken = take_up_unfinished_recording(l.unfinished, l.store, l.tools, nullptr, kLeftoverProject, true);
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(*taken);
  EXPECT_EQ((*taken)->set_aside, std::vector<lfs::path>{});
  ASSERT_TRUE((*taken)->camera);
  EXPECT_GT((*taken)->camera->at("durationSeconds").get<double>(), 0.5);
  EXPECT_EQ(l.names(), std::vector<std::string>{"Tutorial camera (cut short)"});
}

// An ffmpeg that refuses every join, or only the camera's.
lfs::path refusing_ffmpeg(const pellakin::testing::TempDir& dir, const char* name, bool camera_only) {
  const std::string body = camera_only ? "case \"$*\" in *camera.mp4*) exit 1;; esac\nexec /usr/bin/ffmpeg \"$@\"\n"
                                       : "echo 'cannot join' >&2\nexit 1\n";
  return dir.write(name, "#!/bin/sh\n" + body, 0755);
}

// A take-up that cannot be done now leaves every part where it was; the screen's recording
// joined while the camera's must wait is not joined again; a part that does not play is named
// in the one notice that comes with its move.
TEST(UnfinishedRecording, JoinsThatMustWaitJoinNothingTwiceAndNameEachUnreadablePartOnce) {
  Leftovers l;
  make_part(l.folder / "seg-1.mp4", "1");
  make_part(l.folder / "cam-1.mp4", "1");
  l.junk("seg-2.mp4");
  pellakin::testing::TempDir bin;
  l.unfinished.pending.insert(kLeftoverProject);

  ToolPaths no_join{refusing_ffmpeg(bin, "ffmpeg-none", false), "/usr/bin/ffprobe"};
  auto waiting = take_up_unfinished_recording(l.unfinished, l.store, no_join, nullptr, kLeftoverProject, true);
  ASSERT_FALSE(waiting);
  EXPECT_NE(waiting.error().find("cannot join"), std::string::npos) << waiting.error();
  for (const char* name : {"seg-1.mp4", "seg-2.mp4", "cam-1.mp4"}) EXPECT_TRUE(lfs::exists(l.folder / name)) << name;
  EXPECT_FALSE(lfs::exists(l.project / kUnreadablePartsFolder));

  ToolPaths no_camera{refusing_ffmpeg(bin, "ffmpeg-screen", true), "/usr/bin/ffprobe"};
  auto screen = take_up_unfinished_recording(l.unfinished, l.store, no_camera, nullptr, kLeftoverProject, true);
  ASSERT_TRUE(screen) << screen.error();
  ASSERT_TRUE(*screen);
  EXPECT_TRUE((*screen)->recording);
  EXPECT_FALSE((*screen)->camera);
  ASSERT_TRUE((*screen)->kept);
  const auto aside = l.project / kUnreadablePartsFolder / "seg-2.mp4";
  EXPECT_EQ((*screen)->set_aside, std::vector<lfs::path>{aside});
  EXPECT_FALSE(lfs::exists(l.folder / "seg-1.mp4"));
  EXPECT_TRUE(lfs::exists(l.folder / "cam-1.mp4"));
  EXPECT_TRUE(l.unfinished.pending.contains(kLeftoverProject));

  auto camera = take_up_unfinished_recording(l.unfinished, l.store, l.tools, nullptr, kLeftoverProject, true);
  ASSERT_TRUE(camera) << camera.error();
  ASSERT_TRUE(*camera);
  EXPECT_FALSE((*camera)->recording);
  EXPECT_TRUE((*camera)->camera);
  EXPECT_FALSE((*camera)->kept);
  EXPECT_EQ((*camera)->set_aside, std::vector<lfs::path>{});
  EXPECT_EQ(l.names(), (std::vector<std::string>{"Tutorial camera (cut short)", "Tutorial recording (cut short)"}));
  EXPECT_FALSE(lfs::exists(l.folder));
  EXPECT_TRUE(l.unfinished.pending.empty());
}

}  // namespace leftover_parts
}  // namespace
}  // namespace pellakin::desktop::video::capture
