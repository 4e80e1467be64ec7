#pragma once
// What a repository's configuration may make git run, read and pinned: the filter drivers a run
// could steer switched off, the programs and HTTP settings it names held to the user's own.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/runtime.hpp"
#include "engine/src/coding_git/lfs_store.hpp"

namespace pellakin::coding_git {

// One setting of `git config -z --show-scope --get-regexp` output, viewing that output.
struct GitConfigEntry {
  std::string_view scope, key, value;
};
// The settings of such output, up to the first incomplete one.
std::vector<GitConfigEntry> git_config_entries(std::string_view z_output);

// Leading options that switch off the filter drivers a run could steer (filter_options_from_config:
// every one in a run's repository, those naming a program a run may change in the user's own)
// and pin the programs the repository's configuration names (program_options_from_config);
// an empty list when there are none; nothing outside a repository or when git
// could not answer (also when it could not answer by `deadline`, when one is given).
rt::Task<std::optional<std::vector<std::string>>> git_filter_config(
    std::string folder, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    LfsStoreLook look = LfsStoreLook::reader);
// The same for a folder git already placed inside a repository: the configuration alone is asked.
rt::Task<std::optional<std::vector<std::string>>> repository_filter_config(
    std::string folder, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    LfsStoreLook look = LfsStoreLook::reader);

// The reading of `git config -z --show-scope --get-regexp` output: the filter drivers to switch
// off. With no `users_command` (a run's repository) every driver any scope defines; else those
// with a clean, smudge or process command that `users_command` does not take as the user's, and,
// with `own_scopes_off`, every driver the repository's own configuration sets anything of (a
// nested repository a run may have made, whose configuration no wall held).
std::vector<std::string> filter_options_from_config(std::string_view z_output,
                                                    const std::function<bool(std::string_view)>& users_command = {},
                                                    bool own_scopes_off = false);
// The keys repository_filter_config reads (`git config -z --show-scope --get-regexp` with this).
inline constexpr std::string_view pinned_config_keys = "^(filter|gpg|credential|remote|merge|core|http|lfs|url|branch)\\.";
// The leading options from that reading: filter_options_from_config, the user's filters judged at
// `users_work_tree` (none with no work tree), then program_options_from_config.
std::vector<std::string> pinned_config_options(std::string_view z_output, const std::optional<std::string>& users_work_tree,
                                               bool own_scopes_off = false);
// Whether a run may change what lies at `path`: a folder of a sandboxed run's holds it, or a
// temporary or tool folder every run may write.
bool run_may_change(const std::string& path);
// run_may_change for the several paths one reading of a repository's configuration asks about:
// the temporary and tool folders every run may write are found (and made canonical) once.
class RunChangeable {
 public:
  RunChangeable();
  bool operator()(const std::string& path) const;

 private:
  std::vector<std::string> places_;
};
// Whether a filter command of the user's own configuration runs nothing a run may change: its
// program (a bare name found along `search_path`, as git finds it) and no path among its words
// (a relative one taken at the top of `work_tree`, where git starts the filter) lies where
// `run_may_change` holds. A bare argument is never taken for a file of the work tree: a file a
// run names `clean` does not switch the user's git-lfs off.
bool filter_command_is_users(std::string_view command, const std::string& work_tree, const std::string& search_path,
                             const std::function<bool(const std::string&)>& run_may_change);
// From the same output: every program the repository's own configuration names for git to start
// (signing programs, credential helpers, merge drivers) pinned to the user's own value (a scope
// the repository cannot write) or git's default, and the settings that steer where and how git
// connects over HTTP the same way. A remote's upload and receive programs are never read: every
// fetch and push of ours names git's own.
std::vector<std::string> program_options_from_config(std::string_view z_output);

// The programs git starts by a single key (lowercase, as `git config` lists it), and what runs
// when the user's own configuration names none.
struct ProgramKey {
  std::string_view key;
  std::string_view fallback;
};
inline constexpr ProgramKey pinned_programs[] = {
    {"gpg.program", "gpg"},          {"gpg.openpgp.program", "gpg"},          {"gpg.x509.program", "gpgsm"},
    {"gpg.ssh.program", "ssh-keygen"}, {"gpg.ssh.defaultkeycommand", "false"}, {"core.alternaterefscommand", ""},
};

}  // namespace pellakin::coding_git
