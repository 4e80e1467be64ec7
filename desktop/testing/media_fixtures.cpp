#include "desktop/testing/media_fixtures.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/process/process.hpp"

namespace pellakin::desktop::testing {

bool make_media(const std::filesystem::path& out, const std::vector<std::string>& args) {
  process::Command make("/usr/bin/ffmpeg");
  make.args({"-nostdin", "-hide_banner", "-loglevel", "error", "-y"}).args(args).arg(out.string());
  auto ran = process::run(std::move(make));
  return ran && ran->status.success();
}

void make_logging_tools(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto log = (folder / "runs.log").string();
  // Each run gets a number so its end line can be matched with its start.
  std::ofstream(folder / "ffmpeg") << "#!/bin/sh\n"
                                      "id=$$\n"
                                      "echo \"start $id $(date +%s%N) $*\" >> '" << log << "'\n"
                                      "/usr/bin/ffmpeg \"$@\"\n"
                                      "rc=$?\n"
                                      "echo \"end $id $(date +%s%N)\" >> '" << log << "'\n"
                                      "exit $rc\n";
  ::chmod((folder / "ffmpeg").c_str(), 0755);
  std::filesystem::create_symlink("/usr/bin/ffprobe", folder / "ffprobe");
}

std::vector<LoggedRun> logged_runs(const std::filesystem::path& folder) {
  std::vector<LoggedRun> runs;
  std::map<std::string, std::size_t> by_id;
  std::ifstream in(folder / "runs.log");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, id;
    long long at = 0;
    words >> kind >> id >> at;
    if (kind == "start") {
      std::string rest;
      std::getline(words, rest);
      by_id[id] = runs.size();
      runs.push_back({at, 0, rest.empty() ? rest : rest.substr(1)});
    } else if (kind == "end" && by_id.contains(id)) {
      runs[by_id[id]].ended_ns = at;
    }
  }
  return runs;
}

}  // namespace pellakin::desktop::testing
