#pragma once
// The pieces both profiles are written with: rules, parameters, filter lists and the rule
// groups they share.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/sandbox/git_protection.hpp"
#include "engine/src/sandbox/profile.hpp"

namespace pellakin::sandbox {

// "(op filters)\n"; nothing at all when the filters are empty.
void push_rule(SandboxProfile& p, std::string_view op, std::string_view filters);
// Adds the next parameter for `path` and returns its reference, `(param "Pn")`.
std::string profile_param(SandboxProfile& p, std::string_view path);
std::string subpath_filters(SandboxProfile& p, const std::vector<std::string>& paths);
std::string prefix_filters(SandboxProfile& p, const std::vector<std::string>& paths);
std::string literal_filters(SandboxProfile& p, const std::vector<std::string>& paths);

// Each name of `names` joined to `folder`.
template <class Names>
std::vector<std::string> joined(std::string_view folder, const Names& names);

// Keeps the hooks, configuration and HEAD of the roots' repositories out of reach (`git` being
// git_protection's of the request).
std::string git_protection_filters(SandboxProfile& p, const SandboxRequest& req, const GitProtection& git);
// The roots' own project folders in each claude folder (claude_project_folder_name): whole
// folders, by prefix where the name is cut.
std::string root_project_filters(SandboxProfile& p, const SandboxRequest& req);
// Hides claude's histories except the project folders of this run's roots (two rules).
void claude_history_rules(SandboxProfile& p, const SandboxRequest& req);
// The filters of the rule that hides private keys and credentials.
std::string secret_read_filters(SandboxProfile& p, const SandboxRequest& req);
// Of those, the usual credential stores of the home (credential_stores.hpp).
std::string credential_store_filters(SandboxProfile& p, const SandboxRequest& req);
// Hides the engine's own files and stops programs from starting things outside the sandbox.
void engine_file_rules(SandboxProfile& p, const SandboxRequest& req);
// Which paths of a rule group are written (a prefix's text as such): every one where none is given.
using PathKept = std::function<bool(std::string_view path, bool prefix)>;

// Keeps what the claude program loads from its configuration folders (settings, instructions,
// hooks, agents, commands, skills, plugins, styles, rules) out of a run's reach.
std::string claude_config_filters(SandboxProfile& p, const SandboxRequest& req, const PathKept& kept = {});
// A local agent's view of the data folder (data_folder_cover): its own roots there, the launch
// files and its attachments, its own MCP configuration; the database, tokens and other runs'
// files stay hidden.
void local_data_folder_rules(SandboxProfile& p, const SandboxRequest& req);
// The filters of the path sockets a run may reach besides its own and the system's: those in its
// roots and the engine's it may use (engine_sockets).
std::string reachable_socket_filters(SandboxProfile& p, const SandboxRequest& req);
// The standard profile's: those sockets, then the unreachable ones' rule.
void socket_rules(SandboxProfile& p, const SandboxRequest& req);
// The claude program's ~/.claude.json: it keeps its state there, and its user servers, which a
// claude outside loads; a run writes a copy of its own.
std::vector<std::string> own_state_copies(const SandboxRequest& req);
// The engine's sockets no run may connect to (the owner's: it runs any command of the engine),
// and the ports no run may listen on; the last rules of both profiles, after any rule that lets
// sockets be reached.
void unreachable_socket_rule(SandboxProfile& p, const SandboxRequest& req);

// The files claude loads its configuration from in each of its folders (a missing key bindings
// file left out: it runs nothing).
std::vector<std::string> claude_config_files(const SandboxRequest& req);
// The filters of the rule every profile has that holds the home's protected names (the one table
// of them, kProtectedFolders and kProtectedFiles), the engine's own files and the program folders
// a root holds.
// The operation state names of the request's other checkouts (SandboxRequest::
// other_checkout_operations) as they are now, each looked at once a profile: those there (a file,
// a folder or a link, held with all a folder holds, a link where it leads), those missing (no run
// may make one) and those of them that are links (whose own name no run may make anew either).
struct OperationStateFound {
  std::vector<std::string> there, missing, links;
};
OperationStateFound find_operation_state(const SandboxRequest& req);
std::string protected_home_filters(SandboxProfile& p, const SandboxRequest& req, const OperationStateFound& operations,
                                   const PathKept& kept = {});
// The filters of the rule that lets no run make the operation state the request's other checkouts
// lack or keep as links, nor a program folder of the request's that is missing (a search path's
// folder in a root not made yet), nor a git folder's missing old remote folders: a rule against
// making them, not writing, so that the folders they would be made in stay writable (the walls on
// Linux hold each such name by name).
std::string made_by_none_filters(SandboxProfile& p, const SandboxRequest& req, const OperationStateFound& operations,
                                 const GitProtection& git);
// The rules that hold the request's read-only roots: writes to them refused, then `writable`
// (what the profile let the run write before) and the other roots allowed again where they lie
// in one of them (the home as the workspace keeps its own layer's caches).
void read_only_root_rules(SandboxProfile& p, const SandboxRequest& req, const std::vector<std::string>& writable);
// The claude configuration folders: H/.claude, then C when set.
std::vector<std::string> claude_dirs(const SandboxRequest& req);
// The folders whose settings folders (kRootSettingsFolders) are held: each root but a git or
// claude folder, and every other agent's folder inside them, which that agent's program and the
// user's editor load as their own.
std::vector<std::string> settings_folders_holders(const SandboxRequest& req);

inline constexpr std::string_view kProfileBase = "(version 1)\n(allow default)\n(deny file-write*)\n";

template <class Names>
std::vector<std::string> joined(std::string_view folder, const Names& names) {
  std::vector<std::string> out;
  for (std::string_view n : names) {
    std::string s(folder);
    if (s.empty() || s.back() != '/') s.push_back('/');
    s.append(n);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace pellakin::sandbox
