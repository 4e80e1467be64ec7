#pragma once
// The process groups of the engine's running child programs, kept in the data folder's
// "running-children" (one file rewritten in place, naming none once none runs), so that the next
// engine can end what the last one left running when it was killed (its agent programs die with
// it, but not the programs they started in their groups).
#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace pellakin::run {

// Adds or removes one group (its leader's pid) and rewrites the file in place.
void record_child_group(const std::filesystem::path& data_dir, pid_t group);
void forget_child_group(const std::filesystem::path& data_dir, pid_t group);

// The data folder of this process's engine (the last one whose start ended the children of the
// one before it): where a group is recorded that no engine state is at hand for. Empty before.
std::filesystem::path engine_record_folder();

// The group recorded for as long as this lives (a terminal's or a script's watcher holds it).
class RecordedChildGroup {
 public:
  RecordedChildGroup(std::filesystem::path data_dir, pid_t group) : data_dir_(std::move(data_dir)), group_(group) {
    record_child_group(data_dir_, group_);
  }
  // In the engine's own record folder (a press's hooks).
  explicit RecordedChildGroup(pid_t group) : RecordedChildGroup(engine_record_folder(), group) {}
  RecordedChildGroup(const RecordedChildGroup&) = delete;
  RecordedChildGroup& operator=(const RecordedChildGroup&) = delete;
  ~RecordedChildGroup() { forget_child_group(data_dir_, group_); }

 private:
  std::filesystem::path data_dir_;
  pid_t group_;
};

// At start-up, before any child is started: SIGKILL to every process still in a group the file
// names, when the group is the one recorded (the leader, if it still runs, started when it was
// recorded; a member started no earlier than it), never to a group whose number was taken again.
// The file is removed, and `data_dir` is the engine's record folder from then on. Returns how
// many processes were ended.
std::size_t end_children_of_last_engine(const std::filesystem::path& data_dir);

}  // namespace pellakin::run
