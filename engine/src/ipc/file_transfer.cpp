#include "engine/src/ipc/file_transfer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "base/core/hex.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/beneath.hpp"
#include "base/text/char_class.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/approvals/message_approval.hpp"
#include "engine/src/chat/queue_message.hpp"
#include "engine/src/core/core.hpp"
#include "engine/src/ipc/backend.hpp"
#include "engine/src/ipc/messaging.hpp"
#include "engine/src/ipc/team_requests.hpp"
#include "engine/src/rt/redact.hpp"

namespace pellakin::ipc {
namespace {

constexpr std::size_t kTransferNameMaxChars = 120;
constexpr std::size_t kTransferNoteMaxBytes = 32'768;
constexpr std::size_t kTransferChunk = 65'536;
constexpr int kTransferNameAttempts = 1000;
constexpr int64_t kTransferQueueLimit = 20;

std::string errno_text(int err) { return std::generic_category().message(err); }

bool keeps_char(char32_t c) {
  return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.' || c == '_' || text::is_letter_or_digit(c);
}

// Everything written in full, interrupted calls retried; 0 or the errno value.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

bool entry_exists(int folder, const std::string& name) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Streams the source into the new file, hashing on the way; the digest, or an error text.
Result<std::pair<std::string, uint64_t>> copy_hashed(int from, int to) {
  std::vector<char> buffer(kTransferChunk);
  auto digest = crypto::sha256_new();
  uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > kTransferMaxBytes) return fail("file is larger than 25MB");
    crypto::sha256_update(digest, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (int err = write_all(to, buffer.data(), static_cast<std::size_t>(n))) return fail(errno_text(err));
  }
  auto bytes = crypto::sha256_finish(std::move(digest));
  return std::pair{hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())), total};
}

// A path the agent may name: relative, without "..".
bool plain_relative(std::string_view path) {
  if (text::trim(path).empty() || path.starts_with('/')) return false;
  for (const auto& part : std::filesystem::path(path)) {
    if (part == ".." || part.has_root_name() || part.has_root_directory()) return false;
  }
  return true;
}

// The components of `inner` below `outer` joined by "/", or nothing when it is not below.
std::optional<std::string> below(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return std::nullopt;
  }
  std::string out;
  for (; i != inner.end(); ++i) out += (out.empty() ? "" : "/") + i->string();
  return out;
}

int access_level(std::string_view access) {
  switch (parse_access(access)) {
    case Access::readonly: return 0;
    case Access::ask: return 1;
    case Access::edit: return 2;
    default: return 3;
  }
}

// The rate of the sender and the recipient's queue, under the message-rate lock the caller holds.
Status check_transfer_target(core::Core& core, core::SendTimes& times, const std::string& sender_id,
                             const agent::Agent& recipient, int64_t now_ms) {
  if (auto ok = check_message_rate(times, sender_id, now_ms); !ok) return ok;
  auto queued = core.with_db([&](sqlite::Database& db) { return run::count_queued_tasks(db, recipient.id); });
  if (!queued) return fail(queued.error().message);
  if (*queued >= kTransferQueueLimit) return failf("{} already has 20 queued tasks", recipient.name);
  return {};
}

}  // namespace

std::pair<std::string, std::string> split_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), std::string()};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string sanitize_name_part(std::string_view input, std::string_view fallback) {
  std::string kept;
  for (std::size_t pos = 0; pos < input.size();) {
    std::size_t at = pos;
    char32_t c = text::next_code_point(input, pos);
    if (keeps_char(c)) kept.append(input.substr(at, pos - at));
    else kept.push_back('_');
  }
  auto first = kept.find_first_not_of(" .");
  if (first == std::string::npos) return std::string(fallback);
  kept = kept.substr(first, kept.find_last_not_of(" .") - first + 1);
  if (text::char_count(kept) <= kTransferNameMaxChars) return kept;
  auto [stem, ext] = split_extension(kept);
  std::size_t ext_chars = text::char_count(ext);
  std::size_t room = ext_chars >= kTransferNameMaxChars ? 0 : kTransferNameMaxChars - ext_chars;
  return text::copy_n_chars(stem, room) + ext;
}

std::string human_size(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* units[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

std::string note_suffix(std::string_view note) {
  std::string_view trimmed = text::trim(note);
  return trimmed.empty() ? std::string() : fmt::format(": {}", trimmed);
}

Result<TransferResult> send_file_to_agent(std::string_view sender_name, const std::string& recipient_workspace,
                                          int source_fd, std::string_view source_name) {
  std::string sender_folder = sanitize_name_part(sender_name, "agent");
  std::error_code ec;
  auto workspace = std::filesystem::canonical(recipient_workspace, ec);
  if (ec) return fail(ec.message());
  UniqueFd root(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(errno_text(errno));
  // Made and opened one level at a time: a link in the way refuses the transfer.
  auto folder = fs::open_folder_beneath(root.get(), "incoming/" + sender_folder, true, 0777);
  if (!folder) {
    if (folder.error() == ELOOP) return fail("the recipient's incoming folder leads outside its workspace");
    return fail(errno_text(folder.error()));
  }
  std::string base = sanitize_name_part(source_name, "file");
  auto [stem, ext] = split_extension(base);
  std::string stored;
  UniqueFd copy;
  for (int i = 1; i <= kTransferNameAttempts && !copy; ++i) {
    std::string candidate = i == 1 ? base : fmt::format("{} ({}){}", stem, i, ext);
    if (entry_exists(folder->get(), candidate + std::string(kManifestSuffix))) continue;
    int fd = ::openat(folder->get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(errno_text(errno));
    }
    copy = UniqueFd(fd);
    stored = std::move(candidate);
  }
  if (!copy) return fail("too many files with this name");
  auto drop_copy = [&] { ::unlinkat(folder->get(), stored.c_str(), 0); };
  auto copied = copy_hashed(source_fd, copy.get());
  if (!copied) {
    drop_copy();
    return std::unexpected(copied.error());
  }
  copy.reset();
  Json manifest = {{"from", rt::redact_secrets(sender_name)},
                   {"name", rt::redact_secrets(stored)},
                   {"sha256", copied->first},
                   {"size", copied->second}};
  std::string manifest_text = json::write_sorted(manifest);
  std::string manifest_name = stored + std::string(kManifestSuffix);
  UniqueFd out(
      ::openat(folder->get(), manifest_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  int err = out ? write_all(out.get(), manifest_text.data(), manifest_text.size()) : errno;
  if (err) {
    if (out) ::unlinkat(folder->get(), manifest_name.c_str(), 0);
    drop_copy();
    return fail(errno_text(err));
  }
  TransferResult result;
  result.relative = fmt::format("incoming/{}/{}", sender_folder, stored);
  result.sha256 = std::move(copied->first);
  result.size = copied->second;
  result.folder = std::move(*folder);
  result.stored_name = std::move(stored);
  return result;
}

std::string transfer_notice(std::string_view sender_name, const TransferResult& transfer, std::string_view note_text) {
  return fmt::format("[from {}] sent you {} ({}, sha256 {}){}", text::one_line(sender_name), transfer.relative,
                     human_size(transfer.size), transfer.sha256.substr(0, 12), note_text);
}

void take_back_transfer(const TransferResult& transfer) {
  ::unlinkat(transfer.folder.get(), (transfer.stored_name + std::string(kManifestSuffix)).c_str(), 0);
  ::unlinkat(transfer.folder.get(), transfer.stored_name.c_str(), 0);
}

Result<Json> send_file_body(core::Core& core, const agent::Agent& caller, const SendFileRequest& request,
                            int64_t now_ms) {
  std::optional<std::string> note;
  if (request.note) {
    std::string_view trimmed = text::trim(*request.note);
    if (trimmed.size() > kTransferNoteMaxBytes) return fail("note is longer than 32KB");
    if (!trimmed.empty()) note = std::string(trimmed);
  }
  auto agents = list_agents_cached(core);
  if (!agents) return std::unexpected(agents.error());
  auto recipient = find_agent_by_name(drop_hidden_agents(std::move(*agents)), caller, request.to);
  if (!recipient) return std::unexpected(recipient.error());
  if (access_level(recipient->access) > access_level(caller.access))
    return failf("{} has more access than you; ask the user instead", recipient->name);
  if (!plain_relative(request.path)) return fail("path must be relative to your workspace, without ..");

  std::error_code ec;
  auto workspace = std::filesystem::canonical(caller.workspace, ec);
  if (ec) return fail(ec.message());
  auto file = std::filesystem::canonical(workspace / request.path, ec);
  if (ec) return failf("file not found: {}", request.path);
  auto inside = below(workspace, file);
  if (!inside) return fail("path must stay inside your workspace");
  // The engine reads with the user's view: what the caller's own walls hide stays there.
  if (core.hidden_from_runs) {
    auto hidden = core.hidden_from_runs(core, file.string(), caller.id);
    if (!hidden) return std::unexpected(hidden.error());
    if (!hidden->empty()) return failf("{} is hidden from your runs, so it was not sent", request.path);
  }
  // The checked path holds no links: opened from the workspace without following any, a link
  // swapped in after the check fails the open instead of leading elsewhere.
  UniqueFd root(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(errno_text(errno));
  auto source = fs::open_beneath(root.get(), *inside, {.flags = O_RDONLY | O_NONBLOCK});
  if (!source) return fail(errno_text(source.error()));
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("path must be a regular file");
  if (static_cast<uint64_t>(st.st_size) > kTransferMaxBytes) return fail("file is larger than 25MB");
  std::string file_name = file.filename().string();
  if (!text::is_valid_utf8(file_name)) return fail("the file name is not valid text");

  std::string note_text = note ? note_suffix(*note) : std::string();
  const MessageReach reach = message_reach(core, caller, *recipient);
  if (const uint8_t gained = reach.gained) {
    // Nothing lands in the recipient's folder before the owner's word: the copy is made then.
    auto told = core.ipc.message_times.with([&](core::SendTimes& times) -> Result<std::string> {
      if (auto ok = check_transfer_target(core, times, caller.id, *recipient, now_ms); !ok)
        return std::unexpected(ok.error());
      auto deliver = [core = core.shared_from_this(), sender = caller.name, to = recipient->id,
                      workspace = recipient->workspace, fd = std::move(*source), file_name, note_text,
                      queued_by = reach.allowed()] {
        auto transfer = send_file_to_agent(sender, workspace, fd.get(), file_name);
        if (!transfer) {
          tell_undelivered(*core, to, fmt::format("the file could not be handed over once allowed ({})", transfer.error()),
                           fmt::format("[from {}] {}{}", text::one_line(sender), file_name, note_text));
          return;
        }
        if (!queue_allowed_message(*core, to, transfer_notice(sender, *transfer, note_text), queued_by))
          take_back_transfer(*transfer);
      };
      approvals::HeldMessage held{
          fmt::format("{} asks to send {} a file and start its turn", caller.name, recipient->name),
          fmt::format("{} ({}){}", request.path, human_size(static_cast<uint64_t>(st.st_size)), note_text)};
      auto answer = approvals::hold_for_owner(core.shared_from_this(), *recipient, gained, std::move(held), std::move(deliver));
      if (answer) rate_times(times, caller.id).push_back(now_ms);
      return answer;
    });
    if (!told) return std::unexpected(told.error());
    return Json(std::move(*told));
  }
  auto pre = core.ipc.message_times.with(
      [&](core::SendTimes& times) { return check_transfer_target(core, times, caller.id, *recipient, now_ms); });
  if (!pre) return std::unexpected(pre.error());
  auto transfer = send_file_to_agent(caller.name, recipient->workspace, source->get(), file_name);
  if (!transfer) return std::unexpected(transfer.error());
  std::string notice = transfer_notice(caller.name, *transfer, note_text);
  auto queued = core.ipc.message_times.with([&](core::SendTimes& times) -> Status {
    if (auto ok = check_transfer_target(core, times, caller.id, *recipient, now_ms); !ok) return ok;
    auto task = chat::queue_user_message(core, recipient->id, notice, std::nullopt, reach.sender);
    if (!task) return std::unexpected(task.error());
    rate_times(times, caller.id).push_back(now_ms);
    return {};
  });
  if (!queued) {
    take_back_transfer(*transfer);
    return std::unexpected(queued.error());
  }
  return Json(fmt::format("Sent {} to {}", transfer->relative, recipient->name));
}

}  // namespace pellakin::ipc
