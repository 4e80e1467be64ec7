// Fuzzes the reading of the service's runtime/sync answer: the envelope (status, error message,
// "ok" and "data"), the typed sync data, and the secret and steer entries judged one by one. The
// first byte picks the status. The runner token never shows in a failure's text, and every steer
// or run cap taken is within its bounds.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/text/utf8.hpp"
#include "engine/src/connector/sync_data.hpp"
#include "engine/src/connector_sync/runtime_call.hpp"
#include "fuzz/fuzz_check.hpp"

using pellakin::fuzzing::fuzz_check;

namespace {
constexpr std::string_view kSyncFuzzToken = "rt_9f2c1e7a";
constexpr uint16_t kSyncFuzzStatuses[] = {200, 200, 200, 200, 201, 401, 403, 500, 429, 302, 503, 199};

bool sync_steer_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

void sync_fuzz_entries(const std::optional<pellakin::Json>& list, bool steers) {
  if (!list || !list->is_array()) return;
  for (const auto& entry : *list) {
    if (steers) {
      auto steer = pellakin::connector::read_remote_steer(entry);
      if (!steer) continue;
      fuzz_check(!steer->id.empty() && steer->id.size() <= 64);
      for (char c : steer->id) fuzz_check(sync_steer_id_char(c));
      fuzz_check(!steer->run_id.empty() && steer->run_id.size() <= 64);
      auto chars = pellakin::text::char_count(steer->text);
      fuzz_check(chars >= 1 && chars <= 8000);
    } else {
      (void)pellakin::connector::read_remote_secret(entry);
    }
  }
}
}  // namespace

PELLAKIN_FUZZ_TARGET(sync_answer) {
  using namespace pellakin::connector;
  if (size == 0) return 0;
  HttpReply reply{kSyncFuzzStatuses[data[0] % std::size(kSyncFuzzStatuses)],
                  std::string(reinterpret_cast<const char*>(data) + 1, size - 1)};
  RuntimeResult read = read_runtime_reply(reply, kSyncFuzzToken);
  if (!read) {
    fuzz_check(read.error().refused() == (reply.status == 401 || reply.status == 403));
    fuzz_check(read.error().text().find(kSyncFuzzToken) == std::string::npos);
    return 0;
  }
  auto sync = read_sync_data(*read);
  if (!sync) return 0;
  sync_fuzz_entries(sync->secrets, false);
  sync_fuzz_entries(sync->steers, true);
  if (auto cap = parallel_run_cap(sync->max_parallel_runs)) fuzz_check(*cap >= 1 && *cap <= 16);
  return 0;
}
