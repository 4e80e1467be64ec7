#pragma once
// Where git-lfs sends the user's large files, and takes them from, is the user's to say. A
// tracked `.lfsconfig` (a file a run may write) can name other addresses (`lfs.url`,
// `lfs.pushurl`, `remote.<name>.lfsurl`), which would take a Push's uploads, with the credential
// handed over for them, or a restore's downloads somewhere else. git's own configuration stands
// above that file for git-lfs, so the engine's git names the address that the user's
// configuration and the remote's address lead to.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rt/runtime.hpp"

namespace pellakin::coding_git {

// The LFS address git-lfs finds from a remote's address: "<repository>.git/info/lfs" over
// http(s) and for git://, the file:// address of a folder (a relative one taken from `top`); an
// ssh address stands for itself, so git-lfs still asks its host over ssh.
std::string lfs_address_of_remote(std::string_view address, const std::string& top);

// From git's own configuration (`git config -z --show-scope --get-regexp` output, which never
// holds `.lfsconfig`), the options that pin git-lfs's addresses for the upload of a Push to
// `remote` at `push_address` (as git resolved it): the user's `lfs.pushurl`, `lfs.url`,
// `remote.<remote>.lfspushurl` or `remote.<remote>.lfsurl`, else what the address leads to.
std::vector<std::string> lfs_upload_options(std::string_view z_output, std::string_view remote,
                                            std::string_view push_address, const std::string& top);

// The same for a git whose filters run git-lfs (a restore's or a checkout's smudge downloads), on
// `branch` (none: a detached HEAD): the user's `lfs.url`, else the address of the remote git-lfs
// takes (the branch's, the user's `remote.lfsdefault`, the only one, or origin) as its `lfsurl`
// or its `url` rewritten by the user's `url.<base>.insteadOf` lead to, no address at all where
// there is no such remote; an upload (git-lfs's hook where git runs it) where that remote's push
// address leads.
std::vector<std::string> lfs_download_options(std::string_view z_output, std::optional<std::string_view> branch,
                                              const std::string& top);

// A tracked `.lfsconfig` (a file a run may write) can name git-lfs extensions too
// (`lfs.extension.<name>.*`), which git-lfs would start at every clean and smudge; one it cannot
// start stops every Commit. From that file's `git config -z --show-scope --get-regexp` output and
// git's own configuration's: each extension the file names and git's configuration does not,
// pinned to pass the bytes through as they are (the pointer is then the one git-lfs writes
// without it).
std::vector<std::string> lfs_extension_pins(std::string_view lfsconfig_z, std::string_view z_output);

// The same for the `.lfsconfig` git-lfs reads at the work tree's top `top` (the file there, else
// the index's); none where there is none. Within `limit`.
rt::Task<std::vector<std::string>> lfsconfig_extension_pins(std::string top, std::string z_output,
                                                            std::chrono::milliseconds limit);

// The addresses a set of pins sends git-lfs to (its `lfs.url` and `lfs.pushurl`, each once): the
// hosts the credential is handed over for, beside git's own.
std::vector<std::string> lfs_pinned_addresses(const std::vector<std::string>& pins);

// lfs_upload_options from the configuration that git reads in `folder`.
rt::Task<std::vector<std::string>> lfs_upload_pins(std::string folder, std::string remote, std::string push_address);

}  // namespace pellakin::coding_git
