#include "engine/src/computer/screenshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/core/random.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/files.hpp"
#include "engine/src/computer/helper_install.hpp"
#include "engine/src/computer/helper_request.hpp"
#include "engine/src/computer/real_computer.hpp"
#include "engine/src/computer/run_tool.hpp"

namespace pellakin::computer {
namespace {

namespace sfs = std::filesystem;

constexpr std::string_view kShotFailed = "the screenshot failed";
constexpr std::string_view kNotScaled = "the screenshot could not be scaled down";

// Removes both working files however the capture ends.
struct WorkingFiles {
  sfs::path png, jpeg;
  ~WorkingFiles() {
    std::error_code ignored;
    sfs::remove(png, ignored);
    sfs::remove(jpeg, ignored);
  }
};

}  // namespace

void remove_stale_working_files(const sfs::path& folder) {
  std::error_code ec;
  sfs::directory_iterator it(folder, ec);
  if (ec) return;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const auto& entry : it) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    const auto age_sec = now.tv_sec - st.st_mtim.tv_sec;
    const auto age_nsec = now.tv_nsec - st.st_mtim.tv_nsec;
    // Older than 120 s by any part of a second; a time in the future stays.
    if (age_sec > 120 || (age_sec == 120 && age_nsec > 0)) {
      std::error_code ignored;
      sfs::remove(entry.path(), ignored);
    }
  }
}

Result<ScreenshotFile> read_screenshot_file(const sfs::path& path, ImageSizeReader size_of) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(std::string(kShotFailed));
  ScreenshotFile file;
  std::string piece(256 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fs::errno_text(errno));
    if (n == 0) break;
    file.bytes.append(piece.data(), static_cast<std::size_t>(n));
    if (file.bytes.size() > kScreenshotFileLimit) return fail("the screenshot is too large");
  }
  auto size = size_of(file.bytes);
  if (!size) return fail("the screenshot is not a PNG or JPEG image");
  file.size = *size;
  return file;
}

Result<Screenshot> capture_screenshot(RealComputer& computer, std::optional<ScreenRegion> region, uint32_t max_side) {
  auto permissions = permission_state(computer);
  if (!permissions || !permissions->screen_recording) {
    return fail(
        "Screen Recording permission is missing: allow Pellakin in System Settings > Privacy & Security > Screen "
        "Recording");
  }
  const auto& setup = computer.setup();
  const sfs::path tmp = setup.computer_dir / "tmp";
  if (auto r = ensure_private_dir(setup.computer_dir); !r) return std::unexpected(r.error());
  if (auto r = ensure_private_dir(tmp); !r) return std::unexpected(r.error());
  remove_stale_working_files(tmp);

  const std::string id = uuid_v4();
  WorkingFiles files{tmp / ("shot-" + id + ".png"), tmp / ("shot-" + id + ".jpg")};
  std::vector<std::string> capture_args = {"-x", "-t", "png"};
  if (region) {
    capture_args.push_back("-R");
    capture_args.push_back(fmt::format("{},{},{},{}", region->x, region->y, region->width, region->height));
  }
  capture_args.push_back(files.png.string());
  if (!run_tool(computer, "capture", setup.tools.screencapture, std::move(capture_args), setup.tool_timeout)) {
    return fail(std::string(kShotFailed));
  }
  auto png = read_screenshot_file(files.png, read_png_size);
  if (!png) return std::unexpected(png.error());
  const uint32_t captured_long = std::max(png->size.width, png->size.height);

  std::vector<std::string> resize_args = {"-s", "format", "jpeg", "-s", "formatOptions", "70"};
  if (captured_long > max_side) {
    resize_args.push_back("-Z");
    resize_args.push_back(std::to_string(max_side));
  }
  resize_args.insert(resize_args.end(), {files.png.string(), "--out", files.jpeg.string()});
  if (!run_tool(computer, "resize", setup.tools.sips, std::move(resize_args), setup.tool_timeout)) {
    return fail(std::string(kNotScaled));
  }
  auto jpeg = read_screenshot_file(files.jpeg, read_jpeg_size);
  if (!jpeg) return std::unexpected(jpeg.error());
  const uint32_t returned_long = std::max(jpeg->size.width, jpeg->size.height);
  if (jpeg->size.width == 0 || jpeg->size.height == 0 || returned_long > max_side) return fail(std::string(kNotScaled));
  Screenshot shot;
  shot.scale = static_cast<double>(captured_long) / returned_long;
  shot.width = jpeg->size.width;
  shot.height = jpeg->size.height;
  shot.jpeg = std::move(jpeg->bytes);
  return shot;
}

}  // namespace pellakin::computer
