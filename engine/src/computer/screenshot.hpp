#pragma once
// Screenshots: the screen or a region captured as PNG by the capture tool, converted by the
// image tool into a JPEG whose long side fits the caller's limit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/core/result.hpp"
#include "engine/src/computer/computer_backend.hpp"
#include "engine/src/computer/image_size.hpp"

namespace pellakin::computer {

class RealComputer;

inline constexpr std::size_t kScreenshotFileLimit = 40 * 1024 * 1024;

struct ScreenshotFile {
  std::string bytes;
  ImageSize size;
};

using ImageSizeReader = std::optional<ImageSize> (*)(std::string_view);

Result<ScreenshotFile> read_screenshot_file(const std::filesystem::path& path, ImageSizeReader size_of);
Result<Screenshot> capture_screenshot(RealComputer& computer, std::optional<ScreenRegion> region, uint32_t max_side);

// Removes the entries of the working folder last changed more than 120 s ago.
void remove_stale_working_files(const std::filesystem::path& folder);

}  // namespace pellakin::computer
