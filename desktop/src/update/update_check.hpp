#pragma once
// Finding a newer version: the update description of the service, the one check shared by the
// periodic task and the tray's "Check for updates", and the record of what was found.
#include <memory>
#include <optional>
#include <string>

#include "base/http/client/http_client.hpp"
#include "base/rt/runtime.hpp"
#include "desktop/src/platform/shell.hpp"
#include "desktop/src/update/minisign.hpp"
#include "desktop/src/update/update_state.hpp"

namespace pellakin::desktop::update {

// True when `candidate` is a later semantic version than `current`; false also when either is
// not one.
bool version_newer(std::string_view candidate, std::string_view current);

struct UpdateOffer {
  std::string version;
  std::string url;        // the archive
  std::string signature;  // minisign, as a file or its Base64
  std::string notes;
};

struct Updater {
  UpdaterSettings settings;
  MinisignKey key;
  std::shared_ptr<http::HttpClient> http;
};
Result<Updater> build_updater(std::shared_ptr<http::HttpClient> http);

// Blocking. None when the service offers nothing newer (204, or a version not after ours).
Result<std::optional<UpdateOffer>> fetch_update_offer(const Updater& updater, const std::string& current_version);

enum class CheckOutcome { available, none, failed };
struct CheckResult {
  CheckOutcome outcome = CheckOutcome::failed;
  std::string version;
};

// One check; `force` from the user's own check. Records the version, notifies once per newly
// found one and tells the pages; while an install is under way it answers the version that
// installs and leaves the record alone.
rt::Task<CheckResult> check_for_update(std::shared_ptr<MainThreadLink> link, Shell* shell,
                                       std::shared_ptr<http::HttpClient> http, bool force);

// The reply of the update_check command.
Json check_reply(const CheckResult& result);

// The periodic check: the first after the configured delay, then every interval after the end
// of the previous one, for the life of the process.
void start_update_check_task(Shell& shell, std::shared_ptr<http::HttpClient> http);

}  // namespace pellakin::desktop::update
