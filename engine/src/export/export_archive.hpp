#pragma once
// The data export: one gzip-compressed tar archive at a path the user chooses, holding a
// credential-free copy of the engine database and the skills and attachments of the data
// folder. The import reads the same archive back.
#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/result.hpp"
#include "base/json/json.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::xfer {

// The folders of the data folder the archive carries beside the database. Browser profiles
// hold cookies, which are credentials, so they stay behind.
inline constexpr std::array<std::string_view, 2> EXPORT_FOLDERS = {"skills", "attachments"};

// What the reply lists as not exported; the same for every export. Paired devices are named
// because an import replaces the database: they are the one thing the user has to do again.
inline constexpr std::array<std::string_view, 10> EXPORT_EXCLUDED = {
    "run",        "cache",     "logs",    "trace.log", "keychain", "workspaces", "worktrees", "browser-profiles",
    "credentials in MCP and provider settings", "paired devices"};

struct ExportSummary {
  std::string path;
  uint64_t bytes = 0;
  uint64_t files = 0;  // the database plus the regular files of the folders
};

// The reply of export_data: path, bytes, files, excluded.
Json export_reply_json(const ExportSummary& summary);

// Runs on the blocking pool. The database lock is held only for the copy of the database.
Result<ExportSummary> write_export_archive(core::Core& core, std::string_view path);

// Copies a folder tree: regular files are hard-linked (copied where linking fails), folders
// recreated, links and special files left out; `files` counts the regular files. A file whose
// inode was taken already (a hard link inside the tree) is copied, so no two names of the copy
// share an inode and the archive stores every one as a plain file.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination, uint64_t& files,
                 std::set<std::pair<dev_t, ino_t>>& seen);

}  // namespace pellakin::xfer
