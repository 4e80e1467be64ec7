#pragma once
// A time.db made by the tracker's own schema step, with window events, projects, aliases, rules
// and agent prompts inserted as the tracker stores them.
#include <cstdint>
#include <optional>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "desktop/src/time/store/time_db.hpp"

namespace pellakin::desktop::time {

struct WindowRow {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string bundle_id;
  std::optional<std::string> title;
  std::optional<std::string> doc;
  std::optional<std::string> host;
  std::optional<std::string> url_path;
  std::string app_name = "";  // empty: the bundle id
};

class DayDbFixture {
 public:
  explicit DayDbFixture(std::string home = "/home/ada");
  void sql(const std::string& statements);
  void event(const WindowRow& row);
  // A project (named) with optional 'path' or 'domain' alias.
  void project(const std::string& key, const std::string& name);
  void alias(const std::string& key, const std::string& kind, const std::string& value);
  void meta(const std::string& key, const std::string& value);
  // A prompt of a session file whose span began at `span_start_ms` in folder `cwd`.
  void prompt(int64_t at_ms, int64_t span_start_ms, const std::optional<std::string>& cwd, int file_id = 1);
  TimeDb query();
  std::filesystem::path file() const { return dir / "time.db"; }

  pellakin::testing::TempDir dir;
  std::string home;
  TimeDb writer;
};

}  // namespace pellakin::desktop::time
