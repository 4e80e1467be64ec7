#pragma once
// The profile language as pk-sandbox-exec reads it: exactly the forms the engine's profiles
// use. File rules become a policy that answers, for a path, whether it may be read and written,
// and connection rules that name a socket whether it may be connected to; rules without a
// meaning on Linux are checked for their form and dropped.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/core/result.hpp"
#include "base/regex/regex.hpp"

namespace pellakin::sandbox_exec {

enum Op : unsigned {
  kWrite = 1,         // file-write*
  kReadData = 2,      // file-read-data
  kReadAll = 4,       // file-read* (data and metadata)
  kCreate = 8,        // file-write-create
  kUnlink = 16,       // file-write-unlink
  // Either pins what is there; a rule of file-write-create alone also lets no one make a missing name.
  kPins = kCreate | kUnlink,
};

struct Filter {
  enum class Kind { Subpath, Prefix, Literal, Regex, RequireAll, RequireNot };
  Kind kind = Kind::Literal;
  std::string path;  // absolute and normalised, for the three path kinds
  std::shared_ptr<const Regex> regex;
  std::vector<Filter> subs;
  bool matches(std::string_view p) const;
};

// A rule's literal and subpath filters by their paths, so that a rule of many (the protected
// names, the secrets) answers in a few lookups of the path and its folders, not a compare of each.
struct PathFilterIndex {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Paths = std::unordered_set<std::string, Hash, std::equal_to<>>;
  Paths literals;
  Paths subpaths;               // but "/"
  std::vector<bool> subpath_sizes;  // the lengths among `subpaths`: only a folder of one is looked up
  bool root_subpath = false;    // (subpath "/")
  std::vector<std::size_t> others;  // the filters matched one by one
};

struct FileRule {
  bool allow = false;
  unsigned ops = 0;
  std::vector<Filter> filters;  // empty: every path
  // Made by Policy::index_paths from `filters` as they are then; none: each filter is asked.
  std::shared_ptr<const PathFilterIndex> index;
  bool matches(std::string_view p) const;
};

struct Decision {
  bool read = true;
  bool write = true;
  bool pinned = false;  // may not be removed, renamed or replaced
  bool named = true;    // file-read*: the name itself shown (false for a secret's)
};

struct Policy {
  std::vector<FileRule> rules;
  std::vector<std::string> exec_denied;  // programs that may not be started
  // network-outbound rules that name sockets by path, in profile order (ops unused).
  std::vector<FileRule> connect_rules;
  // Ports no process may listen on (network-bind rules), on any address.
  std::vector<uint16_t> refused_ports;
  // What the connection rules say of the socket at `path`, the one reading of them: the last
  // matching rule allows (true) or refuses (false); none names it (nothing).
  std::optional<bool> connect_rule_for(std::string_view path) const;
  // Whether a process may connect to it: a socket no rule names is left to the file rules.
  bool may_connect(std::string_view path) const { return connect_rule_for(path).value_or(true); }
  // Whether a rule lets it be reached by name: only such a socket of the host stays reachable.
  bool named_reachable(std::string_view path) const { return connect_rule_for(path).value_or(false); }
  // The last matching rule decides each kind of access; "(allow default)" is the start.
  Decision decide(std::string_view path) const;
  // Each rule's filters indexed by path (read_profile does it): again after any filter changes.
  void index_paths();
};

// Reads a profile with its parameters; the error is the one line the program prints. Its
// patterns are compiled to machine code unless `compiled_patterns` is false: the sandbox
// program matches them only while it plans one start's mounts, where making that code costs
// more than it saves.
Result<Policy> read_profile(std::string_view text, const std::map<std::string, std::string>& params,
                            bool compiled_patterns = true);

// "/a//b/./c/" -> "/a/b/c"; ".." removes the part before it.
std::string normalize_path(std::string_view path);

}  // namespace pellakin::sandbox_exec
