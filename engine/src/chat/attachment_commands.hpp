#pragma once
// Staging an upload as an attachment of the agent, reading it back and deleting a staged one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.hpp"
#include "engine/src/chat/attachment.hpp"
#include "engine/src/core/core.hpp"

namespace pellakin::chat {

inline constexpr std::size_t kMaxAttachmentBytes = 26214400;     // 25 MiB decoded
inline constexpr std::size_t kMaxAttachmentBase64 = 34952539;    // its Base64 length
inline constexpr int64_t kMaxPreviewBytes = 5242880;             // 5 MiB

// The stored mime and kind ("image" or "file") for an upload's mime argument and cleaned name.
struct MimeKind {
  std::string mime;
  std::string kind;
  bool operator==(const MimeKind&) const = default;
};
MimeKind choose_mime_kind(std::string_view mime_argument, std::string_view clean_name);

// `data_base64` is Base64 or a data URL. The new, staged attachment.
Result<Attachment> stage_attachment(core::Core& core, const std::string& agent_id, std::string_view name,
                                    const std::optional<std::string>& mime, std::string_view data_base64);

struct AttachmentData {
  std::string mime;
  std::string data_base64;
};
// The attachment's bytes, only for the agent it belongs to.
Result<AttachmentData> get_attachment(core::Core& core, int64_t id, const std::string& agent_id);

// Deletes a staged attachment and its file; one sent with a message stays.
Status delete_attachment(core::Core& core, int64_t id);

}  // namespace pellakin::chat
