// git under the shell policy: reads and commits run, what moves branches or talks to a remote
// asks, force pushes and a -C outside the working folder are refused.
#include <algorithm>

#include "engine/src/approvals/shell_rules.hpp"
#include "engine/src/approvals/paths.hpp"

namespace pellakin::approvals {
namespace {

bool all_args_in(Words args, std::initializer_list<std::string_view> allowed) {
  return std::all_of(args.begin(), args.end(), [&](const ShellWord& a) { return one_of(a.text, allowed); });
}

ShellVerdict subcommand_verdict(const PolicyContext& ctx, std::string_view sub, Words args,
                                const CurrentFolder& current) {
  auto allow_if = [](bool ok) { return ok ? ShellVerdict::allow() : ShellVerdict::ask(); };
  const ShellWord* subsub = first_positional(args);
  std::string_view next = subsub ? std::string_view(subsub->text) : std::string_view();
  if (one_of(sub, {"log",        "var",         "add",          "diff",        "show",         "grep",
                   "help",       "blame",       "status",       "commit",      "ls-tree",      "version",
                   "ls-files",   "describe",    "shortlog",     "cat-file",    "rev-list",     "name-rev",
                   "show-ref",   "annotate",    "rev-parse",    "diff-tree",   "merge-base",   "diff-index",
                   "diff-files", "check-attr",  "range-diff",   "whatchanged", "show-branch",  "check-ignore",
                   "for-each-ref", "count-objects"})) {
    return ShellVerdict::allow();
  }
  if (sub == "tag") return allow_if(all_args_in(args, {"-l", "--list", "-n"}));
  if (sub == "branch") {
    return allow_if(all_args_in(args, {"--list", "-l", "-a", "--all", "-r", "--remotes", "-v", "-vv", "--verbose",
                                       "--show-current", "--no-color"}));
  }
  if (sub == "apply") return allow_if(!has_any_option(args, {"--directory", "--unsafe-paths"}));
  if (sub == "stash") return allow_if(subsub && (next == "list" || next == "show"));
  if (sub == "reflog") return allow_if(!subsub || next == "show");
  if (sub == "remote") {
    return allow_if(!subsub || next == "show" || next == "get-url" || all_args_in(args, {"-v", "--verbose"}));
  }
  if (sub == "config") return allow_if(has_any_option(args, {"--get", "--get-all", "--list", "-l", "--get-regexp"}));
  if (sub == "worktree") return allow_if(subsub && next == "list");
  if (sub == "push") {
    if (is_force_push(args)) return ShellVerdict::deny("Force pushes and remote deletes are not allowed from a coding bot.");
    return ShellVerdict::ask();
  }
  if (sub == "mv" || sub == "rm") {
    std::vector<ShellWord> files;
    for (const ShellWord* w : positional_args(args)) files.push_back(*w);
    return write_targets_verdict(ctx, current, files);
  }
  return ShellVerdict::ask();
}

}  // namespace

bool is_force_push(Words args) {
  return std::any_of(args.begin(), args.end(), [](const ShellWord& a) {
    const std::string& t = a.text;
    return one_of(t, {"-f", "--force", "--mirror", "--force-if-includes", "--delete", "-d", "--prune"}) ||
           t.starts_with("--force-with-lease") ||
           (t.starts_with('-') && !t.starts_with("--") && t.find('f') != std::string::npos) || t.starts_with('+');
  });
}

ShellVerdict git_verdict(const PolicyContext& ctx, Words args, const CurrentFolder& current) {
  ShellVerdict running;
  std::size_t i = 0;
  while (i < args.size() && args[i].text.starts_with('-')) {
    const std::string& t = args[i].text;
    if (t == "-C") {
      if (i + 1 >= args.size()) return ShellVerdict::ask();
      switch (classify_path(ctx, current, args[i + 1])) {
        case PathPlace::root:
        case PathPlace::inside_root:
          break;
        case PathPlace::outside:
          running = merge_verdicts(std::move(running), ShellVerdict::deny("git -C points outside the working folder."));
          break;
        default:
          running = merge_verdicts(std::move(running), ShellVerdict::ask());
      }
      i += 2;
      continue;
    }
    if (one_of(t, {"-c", "--git-dir", "--work-tree", "--exec-path", "--namespace", "--config-env"}) ||
        t.starts_with("--git-dir=") || t.starts_with("--work-tree=") || t.starts_with("--exec-path=") ||
        t.starts_with("--config-env=")) {
      return ShellVerdict::ask();
    }
    ++i;
  }
  if (i >= args.size()) return running;
  std::string_view sub = args[i].text;
  Words rest = args.subspan(i + 1);
  if (has_any_option(rest, {"--output", "--ext-diff", "--exec", "--upload-pack", "--receive-pack"})) {
    return ShellVerdict::ask();
  }
  return merge_verdicts(std::move(running), subcommand_verdict(ctx, sub, rest, current));
}

}  // namespace pellakin::approvals
