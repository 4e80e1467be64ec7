#pragma once
// Attachments moved to the chat module; this keeps the old names for code not yet moved over.
#include "engine/src/chat/attachment.hpp"

namespace pellakin::coding_git {
using chat::Attachment;
using chat::attachment_columns;
using chat::attachment_file_path;
using chat::attachment_from_row;
}  // namespace pellakin::coding_git
