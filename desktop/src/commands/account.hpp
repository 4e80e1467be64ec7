#pragma once
// The command bodies of the application's local state: settings and the upload queue.
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/commands/hub.hpp"

namespace pellakin::desktop {

// Any thread. Adds an item to the upload queue and tells the windows and the upload worker; the new id, or
// the full-queue message (or the refusal of a path that would leave the service's API). The
// application's, the account's and the upload states are the shell's managed ones.
Result<std::string> queue_push(Shell& shell, ItemKind kind, Json payload);

struct SaveOutcome {
  std::string id;
  std::string status;  // "saved", "queued" or "failed"
  std::optional<std::string> error;
  bool signed_in = false;
};

// Queues the payload, then (signed in) watches the item for up to 2.5 s: delivered is "saved",
// discarded meanwhile "failed" with "The item was discarded.", marked
// failed is "failed", still there is "queued". Signed out it answers "queued" at once. Runs on
// the runtime; the windows hear of the new item on the main thread.
rt::Task<Result<SaveOutcome>> queue_voice_note(Shell& shell, ItemKind kind, Json payload);
Json save_status_json(const SaveOutcome& outcome);

}  // namespace pellakin::desktop
