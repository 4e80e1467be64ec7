#include "engine/src/coding_git/lfs_endpoint.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <set>

#include "base/process/command_output.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/coding_git/git_config_pins.hpp"
#include "engine/src/coding_git/git_runner.hpp"
#include "engine/src/coding_git/git_transport.hpp"

namespace pellakin::coding_git {

namespace {

// The last value of `key` in git's configuration; a `-c` of the command line is not the user's.
std::optional<std::string_view> lfs_config_value(const std::vector<GitConfigEntry>& entries, std::string_view key) {
  std::optional<std::string_view> value;
  for (const auto& e : entries)
    if (e.scope != "command" && e.key == key) value = e.value;
  return value;
}

std::optional<std::string> first_set(const std::vector<GitConfigEntry>& entries,
                                     std::initializer_list<std::string> keys) {
  for (const auto& key : keys)
    if (auto value = lfs_config_value(entries, key); value && !value->empty()) return std::string(*value);
  return std::nullopt;
}

bool ssh_address(std::string_view address) {
  for (std::string_view scheme : {"ssh://", "git+ssh://", "ssh+git://"})
    if (address.starts_with(scheme)) return true;
  return !local_git_address(address) && address.find("://") == std::string_view::npos;
}

// `address` as the user's `url.<base>.<setting>` (insteadof, pushinsteadof) rewrites it: the
// longest prefix named wins; none when no prefix matches.
std::optional<std::string> rewritten_by(const std::vector<GitConfigEntry>& entries, std::string_view address,
                                        std::string_view setting) {
  const std::string suffix = "." + std::string(setting);
  std::string_view best_base, best_prefix;
  for (const auto& e : entries) {
    if (e.scope == "command" || !e.key.starts_with("url.") || !e.key.ends_with(suffix)) continue;
    if (e.value.empty() || !address.starts_with(e.value) || e.value.size() <= best_prefix.size()) continue;
    best_prefix = e.value;
    best_base = e.key.substr(4, e.key.size() - 4 - suffix.size());
  }
  if (best_prefix.empty()) return std::nullopt;
  return std::string(best_base) + std::string(address.substr(best_prefix.size()));
}

std::string rewritten_address(const std::vector<GitConfigEntry>& entries, std::string_view address) {
  return rewritten_by(entries, address, "insteadof").value_or(std::string(address));
}

// What pins git-lfs to `download` and `upload`, its ssh addresses' https side kept as the user's
// configuration has it.
std::vector<std::string> lfs_pins_to(const std::vector<GitConfigEntry>& entries, const std::string& download,
                                     const std::string& upload) {
  const std::string protocol = first_set(entries, {"lfs.gitprotocol"}).value_or("https");
  return {"-c", "lfs.url=" + download, "-c", "lfs.pushurl=" + upload, "-c", "lfs.gitprotocol=" + protocol};
}

}  // namespace

std::string lfs_address_of_remote(std::string_view address, const std::string& top) {
  if (ssh_address(address)) return std::string(address);
  if (local_git_address(address)) {
    std::string path(address.starts_with("file://") ? address.substr(7) : address);
    std::filesystem::path folder = path.starts_with('/') ? std::filesystem::path(path) : std::filesystem::path(top) / path;
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(folder, ec);
    std::string resolved = (ec ? folder.lexically_normal() : canonical).string();
    while (resolved.size() > 1 && resolved.ends_with('/')) resolved.pop_back();
    return "file://" + resolved;
  }
  std::string url(address.starts_with("git://") ? "https://" + std::string(address.substr(6)) : std::string(address));
  while (url.ends_with('/')) url.pop_back();
  return url.ends_with(".git") ? url + "/info/lfs" : url + ".git/info/lfs";
}

std::vector<std::string> lfs_upload_options(std::string_view z_output, std::string_view remote,
                                            std::string_view push_address, const std::string& top) {
  const auto entries = git_config_entries(z_output);
  const std::string r(remote);
  auto named = first_set(entries, {"lfs.pushurl", "lfs.url", "remote." + r + ".lfspushurl", "remote." + r + ".lfsurl"});
  const std::string address = named ? *named : lfs_address_of_remote(push_address, top);
  return lfs_pins_to(entries, address, address);
}

std::vector<std::string> lfs_download_options(std::string_view z_output, std::optional<std::string_view> branch,
                                              const std::string& top) {
  const auto entries = git_config_entries(z_output);
  std::vector<std::string> remotes;
  for (const auto& e : entries) {
    if (e.scope == "command" || !e.key.starts_with("remote.") || !e.key.ends_with(".url")) continue;
    std::string name(e.key.substr(7, e.key.size() - 7 - 4));
    if (std::find(remotes.begin(), remotes.end(), name) == remotes.end()) remotes.push_back(std::move(name));
  }
  std::optional<std::string> remote;
  if (branch)
    if (auto own = first_set(entries, {fmt::format("branch.{}.remote", *branch)}); own && *own != ".") remote = own;
  if (!remote) remote = first_set(entries, {"remote.lfsdefault"});
  if (!remote) remote = remotes.size() == 1 ? remotes.front() : std::string("origin");
  const std::string key = "remote." + *remote;
  const auto url = first_set(entries, {key + ".url"});
  // No remote: git-lfs would have no address, and none is what it gets.
  std::string download;
  if (auto named = first_set(entries, {"lfs.url", key + ".lfsurl"})) {
    download = *named;
  } else if (url) {
    download = lfs_address_of_remote(rewritten_address(entries, *url), top);
  }
  // An upload (a hook git runs itself) goes where the remote's push address leads, as git
  // rewrites it for a push.
  std::string upload = download;
  if (auto named = first_set(entries, {"lfs.pushurl", "lfs.url", key + ".lfspushurl", key + ".lfsurl"})) {
    upload = *named;
  } else if (auto push = first_set(entries, {key + ".pushurl"})) {
    upload = lfs_address_of_remote(rewritten_address(entries, *push), top);
  } else if (url) {
    if (auto for_push = rewritten_by(entries, *url, "pushinsteadof")) upload = lfs_address_of_remote(*for_push, top);
  }
  return lfs_pins_to(entries, download, upload);
}

namespace {

// The extension names of `lfs.extension.<name>.<field>` keys.
std::set<std::string, std::less<>> extension_names(std::string_view z_output) {
  constexpr std::string_view prefix = "lfs.extension.";
  std::set<std::string, std::less<>> names;
  for (const auto& e : git_config_entries(z_output)) {
    if (!e.key.starts_with(prefix)) continue;
    std::string_view rest = e.key.substr(prefix.size());
    auto dot = rest.rfind('.');
    if (dot != std::string_view::npos && dot > 0) names.emplace(rest.substr(0, dot));
  }
  return names;
}

}  // namespace

std::vector<std::string> lfs_extension_pins(std::string_view lfsconfig_z, std::string_view z_output) {
  const auto users = extension_names(z_output);
  std::vector<std::string> pins;
  for (const auto& name : extension_names(lfsconfig_z)) {
    if (users.contains(name)) continue;
    for (const char* field : {"clean", "smudge"})
      pins.insert(pins.end(), {"-c", fmt::format("lfs.extension.{}.{}=cat", name, field)});
  }
  return pins;
}

rt::Task<std::vector<std::string>> lfsconfig_extension_pins(std::string top, std::string z_output,
                                                            std::chrono::milliseconds limit) {
  const std::string file = top + "/.lfsconfig";
  struct stat st {};
  const bool in_tree = ::lstat(file.c_str(), &st) == 0;
  // As git-lfs reads it: the work tree's file, else the index's. No include is followed.
  std::vector<std::string> args = {"config", "-z", "--show-scope", "--no-includes"};
  if (in_tree) {
    if (!S_ISREG(st.st_mode)) co_return std::vector<std::string>{};
    args.insert(args.end(), {"--file", file});
  } else {
    args.insert(args.end(), {"--blob", ":.lfsconfig"});
  }
  args.insert(args.end(), {"--get-regexp", "^lfs\\.extension\\."});
  process::Command command = git_read_command(top, {}, args);
  auto output = co_await process::command_output(std::move(command), limit);
  if (!output || !output->success()) co_return std::vector<std::string>{};
  co_return lfs_extension_pins(output->out, z_output);
}

std::vector<std::string> lfs_pinned_addresses(const std::vector<std::string>& pins) {
  std::vector<std::string> addresses;
  for (const auto& pin : pins) {
    for (std::string_view key : {"lfs.url=", "lfs.pushurl="}) {
      if (!pin.starts_with(key)) continue;
      std::string address = pin.substr(key.size());
      if (!address.empty() && std::find(addresses.begin(), addresses.end(), address) == addresses.end())
        addresses.push_back(std::move(address));
    }
  }
  return addresses;
}

rt::Task<std::vector<std::string>> lfs_upload_pins(std::string folder, std::string remote, std::string push_address) {
  process::Command command =
      git_read_command(folder, {}, {"config", "-z", "--show-scope", "--get-regexp", "^(lfs|remote)\\."});
  auto output = co_await process::command_output(std::move(command), git_query_limit);
  // Nothing set (or nothing readable): the remote's own address is all there is to go by.
  std::string_view z = output && output->success() ? std::string_view(output->out) : std::string_view();
  co_return lfs_upload_options(z, remote, push_address, folder);
}

}  // namespace pellakin::coding_git
