#pragma once
// The engine's own temporary files: "tmp" in the data folder, which every run's walls hide. What
// the engine makes there and then reads or runs outside the walls (a git configuration, a working
// folder for an agent program) is no run's to change, as the engine's TMPDIR, which runs write,
// would be.
#include <filesystem>
#include <string_view>


namespace pellakin::core {

// Removes DATA/tmp with what an earlier engine left in it, makes it again (0700) and makes it this
// process's engine_temp_folder(). Once at each start; where it cannot be made (a full disk), the
// start goes on with the fallback below.
void prepare_engine_temp(const std::filesystem::path& data_dir);

// The folder prepare_engine_temp made; in a process that made none (a mode a run starts) or whose
// folder is gone, "/tmp", which on Linux every run has of its own.
std::filesystem::path engine_temp_folder();

// A new folder in engine_temp_folder(), "PREFIX" and six random characters, 0700; removed with
// everything in it when this goes away. Its path is empty when it could not be made.
class EngineTempFolder {
 public:
  explicit EngineTempFolder(std::string_view prefix);
  ~EngineTempFolder();
  EngineTempFolder(EngineTempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  EngineTempFolder(const EngineTempFolder&) = delete;
  EngineTempFolder& operator=(const EngineTempFolder&) = delete;
  EngineTempFolder& operator=(EngineTempFolder&&) = delete;

  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

}  // namespace pellakin::core
