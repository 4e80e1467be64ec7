#include "desktop/src/upload/upload_worker.hpp"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "desktop/src/upload/item_send.hpp"
#include "desktop/src/voice/recording_folder.hpp"
#include "base/core/clock.hpp"

namespace pellakin::desktop {
namespace {

constexpr uint64_t kUploadDueWaitCapMs = 60000;
constexpr uint64_t kUploadDelayCapMs = 900000;
constexpr uint32_t kUploadGiveUpAfter = 10;
// A wait for work with no end of its own still looks at `stopping` now and then.
constexpr std::chrono::milliseconds kUploadIdleSlice{60000};

uint64_t upload_system_now_ms() { return static_cast<uint64_t>(now_unix_ms()); }

// The back-off this worker set on an item it tried, timed on the monotonic clock: a step of the
// wall clock meanwhile neither holds the item back nor sends it early. It holds while the stored
// item still has the due time set with it (a retry by the user or the poller clears that).
struct OwnBackoff {
  std::string id;
  uint64_t next_attempt_at = 0;
  uint64_t due_mono_ms = 0;
};

// Waits for the wake-up, at most `limit` (none: until one comes or the loop is to stop).
rt::Task<void> wait_for_queue_wake(std::shared_ptr<UploadState> state, std::optional<std::chrono::milliseconds> limit,
                                   const UploadWorkerHooks& hooks) {
  for (;;) {
    const auto slice = limit.value_or(kUploadIdleSlice);
    auto waiting = rt::run_blocking([state, slice] { return state->wake.wait_for(slice); });
    auto woken = co_await std::move(waiting);
    if (limit || (woken && *woken) || (hooks.stopping && hooks.stopping())) co_return;
  }
}

// The signed-in account for the account check: the confirmed one, else what whoami says.
rt::Task<ServiceResult<std::string>> signed_in_account(std::shared_ptr<UploadHost> host) {
  if (auto confirmed = host->confirmed_account()) co_return std::move(*confirmed);
  auto asking = rt::run_blocking([host] { return host->ask_account(); });
  auto asked = co_await std::move(asking);
  if (!asked) co_return std::unexpected(ServiceError{std::nullopt, "whoami", asked.error(), 0});
  co_return std::move(*asked);
}

// Records the outcome on the stored item with `id` (the caller holds the queue lock); the
// back-off set, when the item stays queued for a later attempt.
std::optional<uint64_t> record_upload_outcome(UploadState& state, UploadHost& host, const std::string& id,
                                              UploadOutcome outcome, const ServiceError* error, uint64_t now) {
  if (outcome == UploadOutcome::signed_out) return std::nullopt;
  if (outcome == UploadOutcome::sent) {
    host.service_reachable(true);
    queue_mark_delivered(state.queue, id);
    return std::nullopt;
  }
  auto it = std::find_if(state.queue.items.begin(), state.queue.items.end(), [&](const Item& i) { return i.id == id; });
  if (it == state.queue.items.end()) return std::nullopt;
  const uint32_t before = it->attempts;
  it->attempts = before + 1;
  if (outcome == UploadOutcome::final) {
    it->status = ItemStatus::failed;
    it->last_error = error->message;
    return std::nullopt;
  }
  if (error->status == 0) host.service_reachable(false);
  const uint32_t n = before + 1;
  bool give_up = false;
  if (error->status == 0 || error->status == 429)
    give_up = false;
  else if (error->status == 503)
    give_up = !error->retry_after && n >= kUploadGiveUpAfter;
  else
    give_up = n >= kUploadGiveUpAfter;
  if (give_up) {
    it->status = ItemStatus::failed;
    it->last_error = fmt::format("Corvessa kept answering with an error ({}). {}", error->status, error->message);
    return std::nullopt;
  }
  const uint64_t delay = upload_retry_delay_ms(before, error->retry_after);
  it->next_attempt_at = now + delay;
  it->last_error = error->message;
  return delay;
}

// What the outcome of a sent item asks of the desktop: the recording's folder gone, a short
// link on the clipboard.
void after_sent(Shell& shell, UploadHost& host, const Item& item, const Json& answer) {
  if (item.payload.is_object()) {
    auto rec = item.payload.find("recording_id");
    if (rec != item.payload.end() && rec->is_string()) voice::remove_recording(host.data_dir(), rec->get<std::string>());
  }
  if (item.kind != ItemKind::link || !answer.is_object()) return;
  auto short_url = answer.find("short_url");
  if (short_url == answer.end() || !short_url->is_string()) return;
  const auto text = short_url->get<std::string>();
  shell.main_thread_link()->post([&shell, text] {
    shell.set_clipboard_text(text);
    (void)shell.notify("Short link copied", text);
  });
}

}  // namespace

UploadOutcome classify_upload_error(const ServiceError& error) {
  switch (error.status) {
    case 0:
      return error.code == "bad_item" || error.code == "wrong_account" || error.code == "bad_whoami"
                 ? UploadOutcome::final
                 : UploadOutcome::retry;
    case 401:
      return UploadOutcome::signed_out;
    case 408:
    case 425:
    case 429:
      return UploadOutcome::retry;
    case 409:
      return error.code == "idempotency_in_progress" ? UploadOutcome::retry : UploadOutcome::final;
    default:
      return error.status >= 500 && error.status <= 599 ? UploadOutcome::retry : UploadOutcome::final;
  }
}

uint64_t upload_retry_delay_ms(uint32_t attempts, std::optional<uint64_t> retry_after) {
  uint64_t delay = uint64_t{2000} << std::min<uint32_t>(attempts, 20);
  if (retry_after) {
    // Past the cap the product would not fit in 64 bits; the cap holds either way.
    const uint64_t wanted = *retry_after > kUploadDelayCapMs / 1000 ? kUploadDelayCapMs : *retry_after * 1000;
    delay = std::max(delay, wanted);
  }
  return std::min(delay, kUploadDelayCapMs);
}

rt::Task<void> upload_queue_worker(Shell& shell, std::shared_ptr<UploadState> state, std::shared_ptr<UploadHost> host,
                                   UploadWorkerHooks hooks) {
  auto now = [&hooks] { return hooks.now ? hooks.now() : upload_system_now_ms(); };
  auto mono = [&hooks] { return hooks.mono ? hooks.mono() : static_cast<uint64_t>(monotonic_ms()); };
  std::optional<OwnBackoff> own;
  while (!(hooks.stopping && hooks.stopping())) {
    if (!host->signed_in()) {
      auto waiting = wait_for_queue_wake(state, std::nullopt, hooks);
      co_await std::move(waiting);
      continue;
    }
    std::optional<Item> next;
    std::optional<uint64_t> wait_ms;
    {
      std::lock_guard lock(state->queue.mutex);
      const uint64_t at = now();
      auto it = std::find_if(state->queue.items.begin(), state->queue.items.end(),
                             [](const Item& i) { return i.status == ItemStatus::queued; });
      if (it != state->queue.items.end()) {
        if (own && own->id == it->id && own->next_attempt_at == it->next_attempt_at) {
          const uint64_t mono_at = mono();
          if (mono_at >= own->due_mono_ms)
            next = *it;
          else
            wait_ms = std::min(own->due_mono_ms - mono_at, kUploadDueWaitCapMs);
        } else if (it->next_attempt_at <= at || it->next_attempt_at - at > kUploadDelayCapMs) {
          // A due time further off than the longest back-off was set before the clock went back
          // (in an earlier run): due now, or the queue would wait for the clock to catch up.
          next = *it;
        } else {
          wait_ms = std::min(it->next_attempt_at - at, kUploadDueWaitCapMs);
        }
      }
    }
    if (!next) {
      std::optional<std::chrono::milliseconds> limit;
      if (wait_ms) limit = std::chrono::milliseconds(*wait_ms);
      auto waiting = wait_for_queue_wake(state, limit, hooks);
      co_await std::move(waiting);
      continue;
    }

    ServiceResult<Json> result = Json(nullptr);
    if (next->account) {
      auto asking = signed_in_account(host);
      auto account = co_await std::move(asking);
      if (!account)
        result = std::unexpected(account.error());
      else if (*account != *next->account)
        result = std::unexpected(upload_item_error(
            "wrong_account",
            "Queued under a different Corvessa account. Sign in as that account to send it, or discard it."));
    }
    if (result) {
      auto sending = send_queue_item(state, host, *next);
      result = co_await std::move(sending);
    }
    const auto outcome = result ? UploadOutcome::sent : classify_upload_error(result.error());
    {
      std::lock_guard lock(state->queue.mutex);
      const uint64_t at = now();
      const uint64_t mono_at = mono();
      own.reset();
      if (auto delay = record_upload_outcome(*state, *host, next->id, outcome, result ? nullptr : &result.error(), at))
        own = OwnBackoff{next->id, at + *delay, mono_at + *delay};
      (void)queue_save(state->queue.file, state->queue.items);
    }
    if (outcome == UploadOutcome::sent) after_sent(shell, *host, *next, *result);
    host->attempt_done(outcome == UploadOutcome::signed_out);
  }
}

void start_upload_worker(Shell& shell, std::shared_ptr<UploadState> state, std::shared_ptr<UploadHost> host) {
  rt::spawn(upload_queue_worker(shell, std::move(state), std::move(host)));
}

}  // namespace pellakin::desktop
