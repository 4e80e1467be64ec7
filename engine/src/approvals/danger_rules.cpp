// The per-program rules of the destructive-command check: one word, the words after it.
#include <algorithm>
#include <initializer_list>

#include "base/text/utf8.hpp"
#include "engine/src/approvals/danger.hpp"
#include "engine/src/approvals/paths.hpp"
#include "base/text/split.hpp"

namespace pellakin::approvals {
namespace {

using Args = std::span<const std::string>;
using F = DangerFinding;

bool ieq(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

bool any_in_first(const std::vector<std::string_view>& words, std::size_t n, std::string_view value) {
  for (std::size_t i = 0; i < words.size() && i < n; ++i) {
    if (words[i] == value) return true;
  }
  return false;
}

bool any_arg_in_first(Args args, std::size_t n, std::string_view value) {
  for (std::size_t i = 0; i < args.size() && i < n; ++i) {
    if (args[i] == value) return true;
  }
  return false;
}

std::optional<F> recursive_delete(Args args, const WordContext& ctx) {
  bool recursive = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--recursive" ||
           (a.starts_with('-') && !a.starts_with("--") && a.find_first_of("rR") != std::string::npos);
  });
  if (!recursive) return std::nullopt;
  constexpr std::string_view temp_dirs[] = {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"};
  for (const auto& a : args) {
    if (a.starts_with('-')) continue;
    std::string_view target = a;
    while (!target.empty() && target.back() == '*') target.remove_suffix(1);
    auto path = resolve_word_path(target, *ctx.current, ctx.home, ctx.tmpdir);
    if (!path) return F::outside_folder;
    bool accepted = !ctx.work_dir.empty() && is_strictly_inside(*path, ctx.work_dir);
    for (auto t : temp_dirs) accepted = accepted || is_strictly_inside(*path, t);
    if (!accepted) return F::outside_folder;
  }
  return std::nullopt;
}

bool find_deletes(Args args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-delete") return true;
    if (one_of(args[i], {"-exec", "-execdir", "-ok", "-okdir"}) && i + 1 < args.size() &&
        one_of(program_name(args[i + 1]), {"rm", "rmdir", "shred", "unlink", "truncate"})) {
      return true;
    }
  }
  return false;
}

bool whole_tree_pathspec(std::string_view sub, Args rest) {
  if (sub == "restore") {
    bool staged = false, worktree = false;
    for (const auto& a : rest) {
      staged = staged || a == "--staged" || a == "-S";
      worktree = worktree || a == "--worktree" || a == "-W";
    }
    if (staged && !worktree) return false;
  }
  return std::any_of(rest.begin(), rest.end(),
                     [](const std::string& a) { return one_of(a, {"*", ".", "./", ":/", ":/*", ":(top)"}); });
}

std::optional<F> git_rule(Args args, bool command_position) {
  std::size_t i = 0;
  while (i < args.size()) {
    const auto& a = args[i];
    if (one_of(a, {"-C", "-c", "--git-dir", "--work-tree", "--namespace"})) {
      i += 2;
    } else if (a.starts_with('-')) {
      i += 1;
    } else {
      break;
    }
  }
  if (i >= args.size()) return std::nullopt;
  std::string_view sub = args[i];
  Args rest = args.subspan(i + 1);
  if (sub == "push") {
    std::vector<std::string_view> collected;
    for (const auto& a : rest) {
      if (one_of(a, {"-f", "--force", "--prune", "--mirror"}) || a.starts_with("--force-with-lease") ||
          a.starts_with("--force-if-includes") ||
          (text::char_count(a) >= 2 && text::char_count(a) <= 4 && a.starts_with('-') && !a.starts_with("--") &&
           a.find('f') != std::string::npos)) {
        return F::force_push;
      }
      if (a == "-d" || a == "--delete") return F::remote_delete;
      if (a.starts_with('-')) continue;
      collected.push_back(a);
    }
    for (std::size_t k = 1; k < collected.size(); ++k) {
      if (collected[k].starts_with('+')) return F::force_push;
      if (collected[k].starts_with(':')) return F::remote_delete;
    }
    return std::nullopt;
  }
  if (sub == "clean") {
    if (!command_position) return std::nullopt;
    for (const auto& a : rest) {
      if (short_flag_has(a, 'f') || a == "--force") return F::discard_work;
    }
    return std::nullopt;
  }
  if (sub == "restore" || sub == "checkout") {
    if (command_position && whole_tree_pathspec(sub, rest)) return F::discard_work;
    return std::nullopt;
  }
  if (sub == "filter-branch" || sub == "filter-repo") return F::history;
  return std::nullopt;
}

bool gh_deletes(Args args) {
  if (any_arg_in_first(args, 3, "delete")) return true;
  if (args.empty() || args[0] != "api") return false;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if ((args[i] == "--method" || args[i] == "-X") && ieq(args[i + 1], "delete")) return true;
  }
  return false;
}

bool compose_deletes(Args args, std::span<const std::string_view> words) {
  bool drops_data = std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a == "--volumes" || a == "--rmi" || a.starts_with("--rmi=") || short_flag_has(a, 'v');
  });
  bool first_rm = !words.empty() && words[0] == "rm";
  if (drops_data) return first_rm || std::find(words.begin(), words.end(), "down") != words.end();
  return first_rm;
}

bool container_delete(std::string_view name, Args args) {
  auto p = positional_words(args);
  if (name == "docker-compose") return compose_deletes(args, p);
  if (p.empty()) return false;
  if (p[0] == "rm" || p[0] == "rmi") return true;
  if (p[0] == "compose" && compose_deletes(args, std::span(p).subspan(1))) return true;
  if (p.size() >= 2) {
    if (p[1] == "prune") return one_of(p[0], {"image", "network", "builder", "system", "volume", "container"});
    return one_of(p[0], {"image", "volume", "network", "container"}) && (p[1] == "rm" || p[1] == "remove");
  }
  return false;
}

bool infra_destroy(Args args) {
  auto p = positional_words(args);
  if (p.empty()) return false;
  if (p[0] == "destroy") return true;
  return p[0] == "apply" &&
         std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-destroy" || a == "--destroy"; });
}

bool is_write_method(std::string_view m) { return ieq(m, "delete") || ieq(m, "put") || ieq(m, "patch"); }

std::vector<std::string_view> url_targets(Args args) {
  std::vector<std::string_view> out;
  for (const auto& a : args) {
    if (a.empty() || a.starts_with('-')) continue;
    bool colon_port = a.size() >= 2 && a[0] == ':' && a[1] >= '0' && a[1] <= '9';
    if (a.find("://") != std::string::npos || a.starts_with("localhost") || a.starts_with("127.") ||
        a.starts_with("[::1]") || a.starts_with("0.0.0.0") || colon_port) {
      out.push_back(a);
    }
  }
  return out;
}

bool is_local_host(std::string_view target) {
  std::size_t scheme = target.find("://");
  if (scheme != std::string_view::npos) target = target.substr(scheme + 3);
  target = target.substr(0, target.find_first_of("/?#"));
  std::size_t at = target.rfind('@');
  if (at != std::string_view::npos) target = target.substr(at + 1);
  std::string_view host;
  if (target.starts_with('[')) {
    std::size_t close = target.find(']');
    host = close == std::string_view::npos ? target : target.substr(0, close + 1);
  } else {
    host = target.substr(0, target.find(':'));
  }
  std::string h = text::ascii_lower(host);
  return h.empty() || h == "localhost" || h == "::1" || h == "[::1]" || h == "0.0.0.0" || h.ends_with(".localhost") ||
         h.starts_with("127.");
}

bool remote_http_write(std::string_view tool, Args args) {
  bool httpie = one_of(tool, {"http", "https", "xh", "xhs"});
  std::optional<std::size_t> method_at;
  bool writing = false;
  for (std::size_t i = 0; i < args.size() && !writing; ++i) {
    const auto& a = args[i];
    std::optional<std::string_view> method;
    std::size_t at = i;
    if (a == "-X" || a == "--request" || a == "--method") {
      if (i + 1 < args.size()) {
        method = args[i + 1];
        at = i + 1;
      }
    } else if (a.starts_with("--request=") || a.starts_with("--method=")) {
      method = std::string_view(a).substr(a.find('=') + 1);
    } else if (a.size() >= 3 && a.starts_with("-X")) {
      method = std::string_view(a).substr(2);
    } else if (tool == "curl" && (a == "-T" || a == "--upload-file" || a.starts_with("--upload-file="))) {
      writing = true;
      method_at = i;
      continue;
    }
    if (method && is_write_method(*method)) {
      writing = true;
      method_at = at;
    }
  }
  if (!writing) {
    if (!httpie) return false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].empty() || !args[i].starts_with('-')) {
        if (!is_write_method(args[i])) return false;
        writing = true;
        method_at = i;
        break;
      }
    }
    if (!writing) return false;
  }
  auto targets = url_targets(args);
  if (targets.empty() && httpie) {
    for (std::size_t i = *method_at + 1; i < args.size(); ++i) {
      if (args[i].empty() || !args[i].starts_with('-')) {
        targets.push_back(args[i]);
        break;
      }
    }
  }
  if (targets.empty()) return true;
  return std::any_of(targets.begin(), targets.end(), [](std::string_view t) { return !is_local_host(t); });
}

bool scp_copies_out(Args args) {
  std::vector<std::string_view> operands;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (one_of(a, {"-P", "-i", "-o", "-F", "-c", "-l", "-J", "-S", "-D", "-X"})) {
      ++i;
    } else if (!a.starts_with('-')) {
      operands.push_back(a);
    }
  }
  if (operands.size() < 2) return false;
  std::string_view dest = operands.back();
  if (dest.size() > 5 && dest.starts_with("scp://")) return true;
  std::size_t colon = dest.find(':');
  return colon != std::string_view::npos && colon != 0 && dest.substr(0, colon).find('/') == std::string_view::npos;
}

std::string_view strip_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool is_port_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned long value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

unsigned long port_value(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  unsigned long value = 0;
  for (char c : s) value = value * 10 + static_cast<unsigned long>(c - '0');
  return value;
}

std::optional<F> dokku_rule(Args args) {
  auto it = std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with('-'); });
  if (it == args.end()) return std::nullopt;
  std::string_view cmd = *it;
  bool app = std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--global" || a == "--all"; }) ||
             cmd.find("-global") != std::string_view::npos || (cmd.starts_with("plugin:") && cmd != "plugin:list") ||
             cmd == "network:rebuildall";
  for (std::string_view end :
       {":destroy", "ps:stop", "apps:rename", "config:clear", ":unlink", ":import", "letsencrypt:revoke"}) {
    app = app || cmd.ends_with(end);
  }
  if (app) return F::app_server;
  if (cmd == "nginx:stop" || cmd == "nginx:start") return F::web_server;
  if (cmd == "nginx:set") {
    for (const auto& a : args) {
      std::string_view v = strip_chars(a, "'\"");
      if (v.starts_with("bind-address") || v == "nginx-conf-sigil-path") return F::web_server;
    }
  }
  if (one_of(cmd, {"ports:set", "ports:add", "proxy:ports-set", "proxy:ports-add"})) {
    for (const auto& a : args) {
      auto parts = text::split(strip_chars(a, "'\";"), ':');
      if (parts.size() == 3 && one_of(parts[0], {"tcp", "udp", "http", "https"}) && is_port_number(parts[1])) {
        unsigned long port = port_value(parts[1]);
        if (port != 80 && port != 443) return F::web_server;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<DangerFinding> judge_danger_word(std::string_view name, Args args, const WordContext& ctx) {
  bool pos = ctx.command_position;
  if (name == "sudo" || name == "doas") return F::administrator;
  if (name == "rm") return recursive_delete(args, ctx);
  if (name == "find") return pos && find_deletes(args) ? std::optional(F::bulk_files) : std::nullopt;
  if (name.size() >= 4 && name.starts_with("mkfs")) return pos ? std::optional(F::bulk_files) : std::nullopt;
  if (name == "shred" || name == "truncate") return pos ? std::optional(F::bulk_files) : std::nullopt;
  if (name == "dd") {
    bool writes = std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("of="); });
    return pos && writes ? std::optional(F::bulk_files) : std::nullopt;
  }
  if (name == "diskutil") {
    if (!pos) return std::nullopt;
    auto p = positional_words(args);
    if (p.empty()) return std::nullopt;
    std::string first = text::ascii_lower(p[0]);
    bool erases = first.find("erase") != std::string::npos || one_of(first, {"partitiondisk", "randomdisk", "zerodisk"});
    return erases ? std::optional(F::bulk_files) : std::nullopt;
  }
  if (name == "git") return git_rule(args, pos);
  if (name == "gh") return gh_deletes(args) ? std::optional(F::remote_delete) : std::nullopt;
  if (one_of(name, {"docker", "podman", "docker-compose"})) {
    return pos && container_delete(name, args) ? std::optional(F::cloud_delete) : std::nullopt;
  }
  auto cloud_if = [&](bool hit) { return pos && hit ? std::optional(F::cloud_delete) : std::nullopt; };
  if (one_of(name, {"kubectl", "oc", "wrangler"})) return cloud_if(any_in_first(positional_words(args), 3, "delete"));
  if (name == "fly" || name == "flyctl") return cloud_if(any_in_first(positional_words(args), 3, "destroy"));
  if (name == "vercel" || name == "vc") {
    auto p = positional_words(args);
    return cloud_if(any_in_first(p, 2, "remove") || any_in_first(p, 2, "rm"));
  }
  if (name == "pulumi") {
    auto p = positional_words(args);
    return cloud_if(!p.empty() && p[0] == "destroy");
  }
  if (one_of(name, {"terraform", "tofu", "terragrunt"})) return cloud_if(infra_destroy(args));
  if (name == "aws") {
    auto p = positional_words(args);
    return cloud_if(p.size() >= 2 && ((p[0] == "s3" && (p[1] == "rm" || p[1] == "rb")) ||
                                      p[1].starts_with("delete-") || p[1].starts_with("terminate-")));
  }
  if (name == "gcloud") {
    auto p = positional_words(args);
    return cloud_if(std::find(p.begin(), p.end(), "delete") != p.end());
  }
  if (one_of(name, {"curl", "wget", "http", "https", "xh", "xhs"})) {
    return pos && remote_http_write(name, args) ? std::optional(F::http_write) : std::nullopt;
  }
  if (name == "scp") return pos && scp_copies_out(args) ? std::optional(F::copy_out) : std::nullopt;
  if (name == "dokku" || name.starts_with("dokku@")) return dokku_rule(args);
  if (name.ends_with(":destroy")) return F::remote_delete;
  return std::nullopt;
}

}  // namespace pellakin::approvals
