#pragma once
// Files one agent sends another: the copy lands in the recipient's workspace under
// incoming/<sender>/, with a manifest beside it, and the recipient is told in its main chat.
// Both sides are reached through folder descriptors without following links, so a link planted
// after a check leads no read or write elsewhere.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/result.hpp"
#include "base/fs/fd.hpp"

namespace pellakin::ipc {

inline constexpr uint64_t kTransferMaxBytes = 26'214'400;
inline constexpr std::string_view kManifestSuffix = ".pellakin-transfer.json";

// Letters, digits, space, "(", ")", "-", "." and "_" stay, the rest become "_"; spaces and dots
// trimmed; at most 120 characters, keeping the extension.
std::string sanitize_name_part(std::string_view text, std::string_view fallback);
// Stem and extension at the last dot; a leading dot starts no extension.
std::pair<std::string, std::string> split_extension(std::string_view name);
// "512 B", "1.5 KB", "5.0 MB".
std::string human_size(uint64_t bytes);
// ": note" for a note that is not blank.
std::string note_suffix(std::string_view note);

struct TransferResult {
  std::string relative;  // incoming/<sender>/<stored name>
  std::string sha256;
  uint64_t size = 0;
  UniqueFd folder;  // the incoming folder, for taking the copy back
  std::string stored_name;
};

// Copies the open source file into the recipient's workspace and writes its manifest.
Result<TransferResult> send_file_to_agent(std::string_view sender_name, const std::string& recipient_workspace,
                                          int source_fd, std::string_view source_name);
// What the recipient's chat is told of a copy: "[from {sender}] sent you ...", the note's suffix last.
std::string transfer_notice(std::string_view sender_name, const TransferResult& transfer, std::string_view note_text);
// Removes the copy and its manifest, ignoring errors.
void take_back_transfer(const TransferResult& transfer);

}  // namespace pellakin::ipc
