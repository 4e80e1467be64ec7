#pragma once
// What one run did, kept with its task (`tasks.changes_json`): the files it changed, the run-end
// check, the shell commands, what held its work back, where its commit landed on GitHub and the
// other repositories its commands worked in. Written once at the end of the run, read back with
// every task row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/out_of_line_members.hpp"
#include "base/core/result.hpp"
#include "base/json/json.hpp"

namespace pellakin::run {

struct ChangedFile {
  std::string path;    // relative to the workspace; the new path of a renamed file
  std::string status;  // "added", "modified", "renamed", "deleted"
  bool operator==(const ChangedFile&) const = default;
};

struct RunCheck {
  std::string command;
  std::optional<bool> passed;  // none: it did not run to an end
  std::optional<std::string> output;
  bool operator==(const RunCheck&) const = default;
};

struct RunLanding {
  std::string branch;
  std::optional<std::string> work_branch;
  std::optional<std::string> sha;
  std::string subject;
  std::optional<std::string> repo;
  bool pushed = false;
  std::optional<std::string> note;
  bool operator==(const RunLanding&) const = default;
};

struct ExternalCommit {
  std::string sha;      // 7 characters
  std::string subject;  // secrets masked
  bool operator==(const ExternalCommit&) const = default;
};

struct ExternalPr {
  std::string url;
  int64_t number = 0;
  std::string action;  // "opened", "merged", "closed", "seen"
  bool operator==(const ExternalPr&) const = default;
};

struct ExternalRepo {
  std::string path;
  std::string name;
  std::optional<std::string> remote;
  std::optional<std::string> branch;
  std::vector<ExternalCommit> commits;
  bool commits_truncated = false;
  int64_t dirty = 0;  // changed or untracked paths left
  std::optional<bool> pushed;
  std::vector<ExternalPr> prs;
  bool operator==(const ExternalRepo&) const = default;
};

struct TaskChanges {
  std::vector<ChangedFile> files;
  bool truncated = false;
  std::vector<ExternalRepo> repos;
  std::optional<RunCheck> check;
  std::vector<std::string> blockers;
  std::optional<RunLanding> landing;
  std::optional<std::string> kind;  // "files" when made by comparing listings
  std::vector<std::string> commands;
  // Defined in task_changes.cpp, not in every file that copies or moves the record.
  PELLAKIN_OUT_OF_LINE_MEMBERS(TaskChanges);

  bool operator==(const TaskChanges&) const = default;
};

// The stored text; none for NULL and for any text that does not read.
std::optional<TaskChanges> read_task_changes(const std::optional<std::string>& text);
Result<TaskChanges> read_task_changes_value(const Json& value);

// The value in declared order, empty lists and absent records left out as stored.
Json task_changes_value(const TaskChanges& changes);
// The stored form: compact, declared order.
std::string serialize_coding_report(const TaskChanges& changes);

}  // namespace pellakin::run
