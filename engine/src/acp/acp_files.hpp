#pragma once
// The file requests an agent program may send: reading a text file under its workspace or its
// attachments folder, and writing one under its workspace. A write walks down from the
// workspace folder one component at a time without following links, so a link swapped in after
// the check cannot send it elsewhere.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellakin::acp {

inline constexpr int64_t error_internal = -32603;
inline constexpr int64_t error_not_found = -32002;
inline constexpr uint64_t read_size_limit = 10 * 1024 * 1024;
inline constexpr std::string_view outside_workspace = "Path is outside the workspace";

struct FileError {
  int64_t code = error_internal;
  std::string message;
  bool operator==(const FileError&) const = default;
};

// The canonical file a read names: an absolute path inside one of `roots`.
std::expected<std::string, FileError> acp_read_target(const std::vector<std::string>& roots, std::string_view path);

// A file's text as a read answers it: its lines [line, line + limit), counted from 1, line feeds
// kept (the whole text when neither is given); too large or no UTF-8 is an error.
std::expected<std::string, FileError> acp_text_lines(std::string text, std::optional<uint64_t> line,
                                                     std::optional<uint64_t> limit);

// The text (or its lines [line, line + limit), counted from 1, line feeds kept).
std::expected<std::string, FileError> acp_read_text_file(const std::vector<std::string>& roots, std::string_view path,
                                                         std::optional<uint64_t> line, std::optional<uint64_t> limit);

// The path is absolute and its nearest existing part, made canonical, lies in the workspace.
std::expected<void, FileError> acp_write_target(std::string_view workspace, std::string_view path);

// Checks the target, creates missing folders and replaces the file's content.
std::expected<void, FileError> acp_write_text_file(std::string_view workspace, std::string_view path,
                                                   std::string_view content);

}  // namespace pellakin::acp
