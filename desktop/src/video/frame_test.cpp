#include <gtest/gtest.h>

#include <stdexcept>

#include "desktop/src/video/frame.hpp"

namespace pellakin::desktop::video {
namespace {

TEST(VideoFrame, IdsAreCheckedBeforeAnyPath) {
  const std::string project = "3f2b8c1e-4a5d-4e6f-9a7b-1c2d3e4f5a6b";
  EXPECT_TRUE(check_project_media_ids(project, std::nullopt));
  EXPECT_TRUE(check_project_media_ids(project, project));
  EXPECT_EQ(check_project_media_ids(project, std::string()).error(), "invalid id");  // empty is given
  EXPECT_EQ(check_project_media_ids("3F2B8C1E-4A5D-4E6F-9A7B-1C2D3E4F5A6B", std::nullopt).error(), "invalid id");
  EXPECT_EQ(check_project_media_ids(project, "x").error(), "invalid id");
  EXPECT_NE(next_video_task_id(), next_video_task_id());
}

TEST(VideoFrame, BlockingWorkThatFailsIsTheTasksPanic) {
  auto thrown = [] {
    auto work = video_blocking(41, []() -> Result<int> { throw std::runtime_error("disk \"gone\""); });
    return rt::block_on(std::move(work));
  }();
  EXPECT_EQ(thrown.error(), R"(task 41 panicked with message "disk \"gone\"")");
  auto odd = [] {
    auto work = video_blocking(42, []() -> Result<int> { throw 5; });
    return rt::block_on(std::move(work));
  }();
  EXPECT_EQ(odd.error(), "task 42 panicked");
  auto fine = [] {
    auto work = video_blocking(43, []() -> Result<int> { return 7; });
    return rt::block_on(std::move(work));
  }();
  EXPECT_EQ(fine.value_or(0), 7);
}

}  // namespace
}  // namespace pellakin::desktop::video
